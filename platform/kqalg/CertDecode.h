// Reading the fields callers need from an X.509 certificate.
#pragma once

#include "platform/kqalg/KqAlgTypes.h"

#include <cstddef>

namespace kq::alg {

/// Fills @p info (zeroed first) from a DER certificate or one PEM block.
/// @retval false the bytes are not a certificate, or a field does not fit.
bool decodeCertificate(const unsigned char* cert, size_t len, KQA_CERT_INFO& info);

} // namespace kq::alg
