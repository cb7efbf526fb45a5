// Hex text <-> bytes for the rig's tools and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kqtest {

using Bytes = std::vector<uint8_t>;

/// Upper-case hex, no separators ("9000").
std::string toHex(const Bytes& bytes);

/// Pairs of hex digits; blanks and ':' between pairs are allowed.
/// @return nothing when the text holds anything else or an odd digit
std::optional<Bytes> fromHex(const std::string& text);

/// Printable text of @p bytes up to the first NUL; other bytes become '.'.
std::string printable(const Bytes& bytes);

} // namespace kqtest
