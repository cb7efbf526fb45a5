/*
 * Turns a settings text into a filled LineProtectSettings and lays out its public key as a blob.
 * loadFile reads the file and hands the text to parse, which splits it into lines and fills a
 * local copy entry by entry. The copy is assigned to the object only after every required entry
 * has been seen, so a failed parse leaves the object as it was. The file text, the text and value
 * of the split lines and the secret fields of the copy are wiped on success and failure alike.
 */
#include "common/LineProtectSettings.h"

#include "common/SettingsText.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string.h>
#include <vector>

namespace kq {

namespace {

constexpr size_t kMaxSettings = 16 * 1024;
constexpr size_t kMaxExponentBytes = 4;

/// Hex pairs, blanks allowed between pairs, at most @p max bytes.
bool parseHex(const std::string& v, size_t max, std::vector<uint8_t>& out)
{
    out.clear();
    size_t i = 0;
    while (i < v.size()) {
        if (v[i] == ' ' || v[i] == '\t') {
            ++i;
            continue;
        }
        // Ends the parse on a lone last digit or on a byte beyond max: with max 4, a fifth pair is
        // refused before it is stored. Bytes parsed so far stay in out, so callers must go by the
        // result.
        if (i + 1 >= v.size() || out.size() == max)
            return false;
        const int hi = ini::hexDigit(v[i]), lo = ini::hexDigit(v[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        i += 2;
    }
    return true;
}

// Fills out only when v holds exactly N bytes; a shorter, longer or malformed value leaves it
// unchanged.
template <size_t N>
bool parseExact(const std::string& v, std::array<uint8_t, N>& out)
{
    std::vector<uint8_t> bytes;
    // Room for every byte up front: a vector that grew would leave copies
    // of the key material behind in freed memory.
    bytes.reserve(N + 1);
    const bool ok = parseHex(v, N, bytes) && bytes.size() == N;
    if (ok)
        std::copy(bytes.begin(), bytes.end(), out.begin());
    // Needed for a rejected value too, since parseHex leaves behind the bytes it read before it
    // gave up.
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
    return ok;
}

/// The lines of a settings text, wiped when done: they hold key material.
struct WipedLines
{
    std::vector<ini::Line> lines;
    ~WipedLines()
    {
        for (ini::Line& l : lines) {
            explicit_bzero(l.text.data(), l.text.size());
            explicit_bzero(l.value.data(), l.value.size());
        }
    }
};

// Clears only the two secret fields; the exponent and modulus form a public key. A plain memset
// could be optimised away for an object that is not read again.
void wipe(LineProtectSettings& s)
{
    explicit_bzero(s.rc4KeyArray.data(), s.rc4KeyArray.size());
    explicit_bzero(s.des3Mk.data(), s.des3Mk.size());
}

} // namespace

// The parts sit at fixed offsets: header at 0, magic at 8, bit length at 12, exponent at 16 and
// modulus at 20, where its 128 bytes complete the 148.
std::array<uint8_t, 148> LineProtectSettings::publicKeyBlob() const
{
    std::array<uint8_t, 148> blob{};
    // Blob header: PUBLICKEYBLOB, version 2, reserved, algorithm 0x2400.
    const uint8_t header[8] = {0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00};
    std::copy(std::begin(header), std::end(header), blob.begin());
    const uint8_t magic[4] = {'R', 'S', 'A', '1'};
    std::copy(std::begin(magic), std::end(magic), blob.begin() + 8);
    const uint32_t bits = 1024;
    // Shifting puts the low byte first whatever the host's byte order: 1024 becomes 00 04 00 00,
    // and an exponent of 65537 becomes 01 00 01 00.
    for (size_t i = 0; i < 4; ++i) {
        blob[12 + i] = static_cast<uint8_t>(bits >> (8 * i));
        blob[16 + i] = static_cast<uint8_t>(genuinenessExponent >> (8 * i));
    }
    std::copy(genuinenessModulus.rbegin(), genuinenessModulus.rend(), blob.begin() + 20);
    return blob;
}

bool LineProtectSettings::parse(const std::string& text, std::string& error)
{
    LineProtectSettings next;
    // Holds two forms of key, "[scrambler]" for a header and "scrambler.des3_mk" for an entry, so
    // one set serves to find duplicates and, at the end, missing entries.
    std::set<std::string> seen;
    std::string section;
    size_t lineNo = 0;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNo) + ": " + why;
        wipe(next);
        return false;
    };

    const WipedLines split{ini::splitLines(text)};
    for (const ini::Line& line : split.lines) {
        // Counted before the switch so that skipped lines advance the number too.
        ++lineNo;
        switch (line.kind) {
        case ini::Line::Kind::Skip:
            continue;
        case ini::Line::Kind::Other:
            return fail("expected 'name = value'");
        case ini::Line::Kind::Section: {
            if (line.text.back() != ']')
                return fail("section header without ']'");
            section = ini::trim(line.text.substr(1, line.text.size() - 2));
            // An accepted section name is never empty, so an empty section further down means that
            // no header has come yet.
            if (section != "scrambler" && section != "genuineness")
                return fail("unknown section [" + section + "]");
            if (!seen.insert("[" + section + "]").second)
                return fail("section [" + section + "] given twice");
            continue;
        }
        case ini::Line::Kind::Entry:
            break;
        }

        const std::string& name = line.key;
        const std::string& value = line.value;
        std::string why;
        // The order of the tests matters: an entry outside a section is refused before it is
        // recorded, and the insert in the next test records a name before its value is checked. A
        // bad value ends the parse, so a required name still in seen after the loop had a valid
        // value.
        if (section.empty()) {
            why = "'" + name + "' outside a section";
        } else if (!seen.insert(section + "." + name).second) {
            why = "'" + name + "' given twice in [" + section + "]";
        } else if (section == "scrambler" && name == "rc4_key_array") {
            if (!parseExact(value, next.rc4KeyArray))
                why = "rc4_key_array must be 128 bytes of hex";
        } else if (section == "scrambler" && name == "des3_mk") {
            if (!parseExact(value, next.des3Mk))
                why = "des3_mk must be 16 bytes of hex";
        } else if (section == "genuineness" && name == "exponent") {
            std::vector<uint8_t> bytes;
            // Stays 0 when parseHex fails, so the test below also rejects malformed and overlong
            // values. "01 00 01" folds through 0x01 and 0x0100 to 0x010001, which is 65537.
            uint32_t e = 0;
            if (parseHex(value, kMaxExponentBytes, bytes))
                for (uint8_t b : bytes)
                    e = e << 8 | b;
            if (bytes.empty() || e <= 1 || (e & 1) == 0)
                why = "exponent must be 1 to 4 bytes of hex, odd and above 1";
            next.genuinenessExponent = e;
        } else if (section == "genuineness" && name == "modulus") {
            if (!parseExact(value, next.genuinenessModulus) ||
                (next.genuinenessModulus[0] & 0x80) == 0)
                why = "modulus must be 128 bytes of hex with the top bit set (1024 bits)";
        } else {
            why = "unknown name '" + name + "' in [" + section + "]";
        }
        if (!why.empty())
            return fail(why);
    }

    const char* required[] = {"scrambler.rc4_key_array", "scrambler.des3_mk",
                              "genuineness.exponent", "genuineness.modulus"};
    // A missing entry belongs to no line, so its message is built here without the line number
    // that fail would add.
    for (const char* r : required) {
        if (seen.count(r) == 0) {
            const std::string entry(r);
            const size_t dot = entry.find('.');
            error = "missing '" + entry.substr(dot + 1) + "' in [" + entry.substr(0, dot) + "]";
            wipe(next);
            return false;
        }
    }
    *this = next;
    wipe(next);
    return true;
}

bool LineProtectSettings::loadFile(const std::string& path, std::string& error)
{
    std::string text;
    if (!ini::readSmallFile(path, kMaxSettings, text)) {
        // Wiped here as well, in case the failed read left part of the file in text.
        explicit_bzero(text.data(), text.size());
        error = path + ": cannot read (missing, not a regular file, or larger than " +
                std::to_string(kMaxSettings) + " bytes)";
        return false;
    }
    const bool ok = parse(text, error);
    explicit_bzero(text.data(), text.size());
    if (!ok)
        error = path + ": " + error;
    return ok;
}

} // namespace kq
