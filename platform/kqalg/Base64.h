// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kq::alg {

/// Length of the text for @p len bytes.
size_t base64EncodedLength(size_t len);

std::string base64Encode(const unsigned char* data, size_t len);

/// Strict decoding: whole 4-character groups, padding only in the last one,
/// no characters outside the alphabet and no bits left over in the last
/// character. @retval false the text is not canonical Base64.
bool base64Decode(const char* text, size_t len, std::vector<unsigned char>& out);

} // namespace kq::alg
