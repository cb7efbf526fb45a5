/*
 * Parses settings text into two variants, layout offsets and round counts per key id, then turns
 * an ATR into a 16-byte key by hashing and triple DES. Settings come first: loadFile hands its
 * text to loadText, which replaces the object's state only when the whole text is valid. After
 * that keyValue looks up the id and calls mkGenerate once per round, and mkGenerate has expandData
 * build its 256-byte expansion. The derivations only read the members, and mkGenerate and keyValue
 * keep their intermediate bytes in Secret buffers.
 */
#include "common/KeyDerivation.h"

#include "common/SettingsText.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string.h>
#include <vector>

namespace kq {

namespace {

constexpr int kDes3 = 201;
constexpr int kModeEcb = 1;
constexpr int kModeCbc = 2;
constexpr int kHashSha224 = 2;
constexpr int kHashMd5 = 3;
constexpr size_t kSha224Len = 28;
// The DES block size, which is also the length of a chaining value and of each half of a two-key
// triple DES key.
constexpr size_t kBlock = 8;

// The key ids besides 1 and 2 whose rounds the settings give.
const unsigned long kChainedIds[] = {4, 7, 11, 12, 13, 14, 15, 18};

// A buffer of secret bytes that wipes itself.
template <size_t N>
struct Secret
{
    unsigned char b[N] = {};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // A plain memset on a dying object may be optimised away. The destructor also covers the early
    // returns of the derivations.
    ~Secret() { explicit_bzero(b, N); }
    unsigned char* data() { return b; }
};

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // A '\r' is dropped only at this end: lines are split at '\n', so a CRLF file leaves it last.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

using ini::hexDigit;

// Exactly @p n bytes of hex pairs, blanks allowed between pairs.
bool parseHex(std::string_view v, uint8_t* out, size_t n)
{
    size_t got = 0;
    size_t i = 0;
    while (i < v.size()) {
        if (v[i] == ' ' || v[i] == '\t') {
            ++i;
            continue;
        }
        // A lone last digit or a byte beyond n fails before out is overrun. With n = 2, "A1 B2"
        // passes, while "A 1B2" fails because the pair starting at 'A' holds a blank.
        if (i + 1 >= v.size() || got == n)
            return false;
        const int hi = hexDigit(v[i]), lo = hexDigit(v[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[got++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return got == n;
}

bool parseNumber(std::string_view v, unsigned long maxValue, unsigned long& out)
{
    return ini::parseDecimal(v, 6, maxValue, out);
}

} // namespace

KeyDerivation::KeyDerivation(PFN_KQA_Encrypt encrypt, PFN_KQA_Hash hash)
    : m_encrypt(encrypt), m_hash(hash)
{
}

KeyDerivation::~KeyDerivation()
{
    wipe();
}

void KeyDerivation::wipe()
{
    explicit_bzero(m_variants.data(), sizeof(m_variants));
}

// A true result says nothing about settings: keyValue still refuses the id until they are loaded.
bool KeyDerivation::isKeyId(unsigned long keyId)
{
    return keyId == 1 || keyId == 2 ||
           std::find(std::begin(kChainedIds), std::end(kChainedIds), keyId) != std::end(kChainedIds);
}

bool KeyDerivation::loadFile(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open";
        return false;
    }
    std::string text;
    // One byte more than the limit is requested so that an oversized file shows itself: 65536
    // bytes are accepted, 65537 are refused.
    text.resize(kMaxSettings + 1);
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    const auto got = static_cast<size_t>(in.gcount());
    // A file shorter than the request ends the read with eofbit and failbit, which is normal here,
    // so only badbit counts as a read error.
    if (in.bad() || got > kMaxSettings) {
        explicit_bzero(&text[0], text.size());
        error = path + (got > kMaxSettings ? ": larger than " + std::to_string(kMaxSettings) +
                                                 " bytes"
                                           : std::string(": read error"));
        return false;
    }
    const bool ok = loadText(std::string_view(text.data(), got), error);
    explicit_bzero(&text[0], text.size());
    if (!ok)
        error = path + ": " + error;
    return ok;
}

bool KeyDerivation::loadText(std::string_view text, std::string& error)
{
    // Parsing fills a separate object that is assigned to *this after the last check, so a failure
    // keeps the current settings. Its destructor wipes the tables it collected.
    KeyDerivation next(m_encrypt, m_hash);
    // Holds section headers as "[keys]" and entries as "keys.4". It catches duplicates, and
    // afterwards shows whether the required entries were given.
    std::set<std::string> seen;
    std::string section;
    size_t lineNo = 0;
    size_t pos = 0;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };

    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        ++lineNo;
        const std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                return fail("section header without ']'");
            section = std::string(trim(line.substr(1, line.size() - 2)));
            if (section != "variant0" && section != "variant1" && section != "layout" &&
                section != "keys")
                return fail("unknown section [" + section + "]");
            if (!seen.insert("[" + section + "]").second)
                return fail("section [" + section + "] given twice");
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return fail("expected 'name = value'");
        const std::string name(trim(line.substr(0, eq)));
        const std::string_view value = trim(line.substr(eq + 1));
        if (section.empty())
            return fail("'" + name + "' outside a section");
        if (!seen.insert(section + "." + name).second)
            return fail("'" + name + "' given twice in [" + section + "]");

        if (section == "variant0" || section == "variant1") {
            Variant& v = next.m_variants[section == "variant0" ? 0 : 1];
            if (name == "table") {
                if (!parseHex(value, v.table.data(), kTableLen))
                    return fail("table must be " + std::to_string(kTableLen) + " bytes of hex");
            } else if (name == "constant") {
                if (!parseHex(value, v.constant.data(), kConstantLen))
                    return fail("constant must be " + std::to_string(kConstantLen) +
                                " bytes of hex");
            } else {
                return fail("unknown name '" + name + "' in [" + section + "]");
            }
        } else if (section == "layout") {
            unsigned long n = 0;
            if (name == "mix_key") {
                // The bound keeps the 16 bytes read from this offset inside the table: 128 - 16 =
                // 112. The 8-byte reads of chain and expand_key allow 120.
                if (!parseNumber(value, kTableLen - kKeyLen, n))
                    return fail("mix_key must be 0.." + std::to_string(kTableLen - kKeyLen));
                next.m_mixKey = static_cast<unsigned>(n);
            } else if (name == "chain" || name == "expand_key") {
                if (!parseNumber(value, kTableLen - kBlock, n))
                    return fail(name + " must be 0.." + std::to_string(kTableLen - kBlock));
                (name == "chain" ? next.m_chain : next.m_expandKey) = static_cast<unsigned>(n);
            } else if (name == "index_step") {
                if (!parseNumber(value, 255, n) || n == 0)
                    return fail("index_step must be 1..255");
                next.m_indexStep = static_cast<unsigned>(n);
            } else {
                return fail("unknown name '" + name + "' in [layout]");
            }
        } else { // keys
            unsigned long id = 0;
            if (!parseNumber(name, 255, id) ||
                std::find(std::begin(kChainedIds), std::end(kChainedIds), id) ==
                    std::end(kChainedIds))
                return fail("key id '" + name + "' is not one of 4, 7, 11, 12, 13, 14, 15, 18");
            const size_t blank = value.find_first_of(" \t");
            unsigned long variant = 0, rounds = 0;
            // The first blank splits the value, so "1 3" means variant 1 and 3 rounds. Zero rounds
            // are refused, since keyValue runs its first round whatever the count.
            if (blank == std::string_view::npos ||
                !parseNumber(trim(value.substr(0, blank)), 1, variant) ||
                !parseNumber(trim(value.substr(blank)), kMaxRounds, rounds) || rounds == 0)
                return fail("key " + name + " needs 'VARIANT ROUNDS' (0 or 1, 1.." +
                            std::to_string(kMaxRounds) + ")");
            next.m_rounds[id] = Rounds{static_cast<int>(variant), static_cast<unsigned>(rounds)};
        }
    }

    const char* required[] = {"variant0.table", "variant0.constant", "variant1.table",
                              "variant1.constant", "layout.mix_key", "layout.chain",
                              "layout.expand_key", "layout.index_step"};
    for (const char* r : required) {
        if (seen.count(r) == 0) {
            error = std::string("missing '") + r + "'";
            return false;
        }
    }
    for (unsigned long id : kChainedIds) {
        if (next.m_rounds.count(id) == 0) {
            error = "missing key " + std::to_string(id) + " in [keys]";
            return false;
        }
    }
    // The [keys] branch refuses ids 1 and 2, so these assignments cannot overwrite values from the
    // file.
    next.m_rounds[1] = Rounds{0, 1};
    next.m_rounds[2] = Rounds{1, 1};
    next.m_loaded = true;
    *this = next;
    return true;
}

bool KeyDerivation::expandData(int variant, const unsigned char* data, int len,
                               unsigned char* out) const
{
    // These refusals come before out is touched, so unlike a failed algorithm call they leave its
    // content as it was.
    if (data == nullptr || out == nullptr || len < 1 || (variant != 0 && variant != 1) ||
        !m_loaded || m_encrypt == nullptr || m_hash == nullptr)
        return false;
    const Variant& v = m_variants[static_cast<size_t>(variant)];
    const auto n = static_cast<unsigned long>(len);

    for (size_t i = 0; i < kExpandLen; ++i) {
        // The largest sum is 255 * 255 + 255 = 65280, so nothing overflows. With step 3, i = 20,
        // constant[4] = 16 and n = 16, the index is (60 + 16) % 16 = 12, and out[20] becomes
        // data[12] ^ table[20].
        const unsigned long index = (m_indexStep * i + v.constant[i % kConstantLen]) % n;
        out[i] = static_cast<unsigned char>(data[index] ^ v.table[i % kTableLen]);
    }

    Secret<kKeyLen> key;
    std::memcpy(key.data(), v.constant.data(), kBlock);
    std::memcpy(key.data() + kBlock, v.table.data() + m_expandKey, kBlock);
    Secret<kSha224Len> digest;
    // The digest of the enciphered bytes chains the second pass, so every
    // output byte depends on the whole expansion.
    const bool ok =
        m_encrypt(kDes3, kModeEcb, key.data(), kKeyLen, 0, nullptr, out, kExpandLen, out) != 0 &&
        m_hash(kHashSha224, out, static_cast<int>(kExpandLen), digest.data()) != 0 &&
        m_encrypt(kDes3, kModeCbc, key.data(), kKeyLen, 0, digest.data(), out, kExpandLen, out) !=
            0;
    // The encryptions overwrite out in place, so a failure midway would otherwise leave a
    // half-processed expansion with the caller.
    if (!ok)
        explicit_bzero(out, kExpandLen);
    return ok;
}

bool KeyDerivation::mkGenerate(int variant, unsigned char* out, const unsigned char* in,
                               int len) const
{
    if (out == nullptr || in == nullptr || len < kMinInput || len > kMaxInput ||
        (variant != 0 && variant != 1) || !m_loaded || m_encrypt == nullptr || m_hash == nullptr)
        return false;
    const Variant& v = m_variants[static_cast<size_t>(variant)];
    const auto n = static_cast<size_t>(len);

    // The input repeated over 256 bytes, shuffled by the swap schedule of a
    // counting array keyed with the same bytes.
    Secret<kExpandLen> mixed;
    Secret<kExpandLen> counter;
    for (size_t i = 0; i < kExpandLen; ++i) {
        mixed.b[i] = in[i % n];
        counter.b[i] = static_cast<unsigned char>(i);
    }
    unsigned j = 0;
    for (size_t i = 0; i < kExpandLen; ++i) {
        // j carries over between steps and is computed before the swaps. If in[0] is 5, the first
        // step gives j = 0 + 0 + 5 = 5 and exchanges positions 0 and 5 in both arrays.
        j = (j + counter.b[i] + mixed.b[i]) & 0xFF;
        std::swap(counter.b[i], counter.b[j]);
        std::swap(mixed.b[i], mixed.b[j]);
    }

    Secret<kKeyLen> block;
    Secret<kTableLen> input;
    Secret<kExpandLen> expanded;
    Secret<kKeyLen> hashKey;
    Secret<kExpandLen> cipher;
    if (m_encrypt(kDes3, kModeEcb, v.table.data() + m_mixKey, kKeyLen, 0, nullptr, mixed.data(),
                  kKeyLen, block.data()) == 0)
        return false;
    std::memcpy(input.data(), in, n);
    // An 8-byte input takes only block bytes 0..7. Bytes past len would have no effect, because
    // expandData reduces its index modulo len.
    for (size_t i = 0; i < std::min(kKeyLen, n); ++i)
        input.b[i] ^= block.b[i];
    if (!expandData(variant, input.data(), len, expanded.data()))
        return false;
    // An MD5 digest is 16 bytes, exactly one two-key triple DES key. mixed must still hold the
    // shuffled bytes here; the encryption above wrote to block instead.
    if (m_hash(kHashMd5, mixed.data(), static_cast<int>(kExpandLen), hashKey.data()) == 0)
        return false;
    if (m_encrypt(kDes3, kModeCbc, hashKey.data(), kKeyLen, 0, v.table.data() + m_chain,
                  expanded.data(), kExpandLen, cipher.data()) == 0)
        return false;
    // In CBC these 16 bytes depend only on the first 16 bytes of expanded, the key and the
    // chaining value. The rest of the expansion still counts, through the digest that expandData
    // chained in.
    std::memcpy(out, cipher.data(), kKeyLen);
    return true;
}

bool KeyDerivation::keyValue(unsigned long keyId, const unsigned char* atr, size_t atrLen,
                             unsigned char* key) const
{
    if (key == nullptr)
        return false;
    // Clearing before the remaining checks makes each later refusal return a zeroed key. It also
    // means that atr must not overlap key.
    explicit_bzero(key, kKeyLen);
    const auto it = m_rounds.find(keyId);
    if (atr == nullptr || atrLen < static_cast<size_t>(kMinInput) ||
        atrLen > static_cast<size_t>(kMaxInput) || !m_loaded || it == m_rounds.end())
        return false;

    Secret<kKeyLen> round;
    if (!mkGenerate(it->second.variant, round.data(), atr, static_cast<int>(atrLen)))
        return false;
    // Starts at 1 because the round over the ATR is done: a count of 3 runs this loop for r = 1
    // and r = 2. The 16-byte result fed back in lies within the 8..64 that mkGenerate accepts.
    for (unsigned r = 1; r < it->second.count; ++r) {
        Secret<kKeyLen> nextRound;
        if (!mkGenerate(it->second.variant, nextRound.data(), round.data(),
                        static_cast<int>(kKeyLen)))
            return false;
        std::memcpy(round.data(), nextRound.data(), kKeyLen);
    }
    std::memcpy(key, round.data(), kKeyLen);
    return true;
}

} // namespace kq
