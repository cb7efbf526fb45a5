// Whole files in and out, for the commands of kqdertool.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace dertool {

using Bytes = std::vector<unsigned char>;

/// The file's octets; nothing when it cannot be opened.
inline std::optional<Bytes> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Replaces the file with @p size octets of @p bytes; false when that fails.
inline bool writeAll(const std::string& path, const unsigned char* bytes, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    out.close();
    return static_cast<bool>(out);
}

} // namespace dertool
