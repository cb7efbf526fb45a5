// The user certificate store: a directory holding one DER file per
// certificate, named after a digest of its bytes. Files are created without
// following links and readable by their owner only.
#pragma once

#include <cstddef>
#include <string>

namespace kq::aux {

/// True when @p der is one whole DER SEQUENCE (what a certificate is).
bool looksLikeCertificate(const unsigned char* der, size_t len);

/// File name of a certificate in the store.
std::string certificateFileName(const unsigned char* der, size_t len);

/// @retval true stored, or the same bytes were there already.
bool storeCertificate(const std::string& dir, const unsigned char* der, size_t len);

/// @retval true a file with exactly these bytes was there and is gone.
bool removeCertificate(const std::string& dir, const unsigned char* der, size_t len);

} // namespace kq::aux
