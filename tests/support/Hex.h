// Hex text <-> bytes for tests, their probes and the rig's tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kqtest {

using Bytes = std::vector<uint8_t>;

enum class HexCase { Upper, Lower };
enum class HexBlanks { None, BetweenBytes };

/// Two digits a byte: "9000" unless told otherwise ("90 00", "9a").
std::string toHex(const uint8_t* data, size_t size, HexCase letters = HexCase::Upper,
                  HexBlanks blanks = HexBlanks::None);
inline std::string toHex(const Bytes& bytes, HexCase letters = HexCase::Upper,
                         HexBlanks blanks = HexBlanks::None)
{
    return toHex(bytes.data(), bytes.size(), letters, blanks);
}

/**
 * @brief The bytes of hex text, digits of either case.
 *
 * Blanks (space, tab, line ends) and ':' are skipped wherever they stand, so
 * "00A4 0400" and the "00:a4:\n    04" of openssl's text dumps both read.
 * @return nothing for any other character or an odd number of digits
 */
std::optional<Bytes> tryFromHex(std::string_view text);

/**
 * @brief tryFromHex() for hex a test wrote itself, where bad text is a
 *        mistake in the test.
 * @throw std::invalid_argument naming the text; inside a test body
 *        GoogleTest reports it as a failure of that test.
 */
Bytes fromHex(std::string_view text);

} // namespace kqtest
