// The ciphers of line protection. These are the keys' ciphers, weak as they
// are (RC4 restarted on every APDU, a 32-entry scrambler keyed from
// installation constants): the keys speak nothing else, so they are kept
// exactly, not strengthened.
#include "regkeycore_v34/line/LineCipher.h"

#include <cstring>
#include <string.h>

namespace kq::v34::line {

namespace {

constexpr int kSessionKeyLen = 16;
constexpr int kScramblerSize = 32;
constexpr int kHeaderEnd = 4;    // CLA INS P1 P2 are bytes 0..3
constexpr int kShortData = 5;    // data after P3
constexpr int kExtendedData = 7; // data after 00 and the two length bytes

/// Where the command data starts: byte 4 zero and at least 6 bytes mean an
/// extended length, whose two further length bytes stay in clear too.
int dataStart(const unsigned char* apdu, int len)
{
    return apdu[4] == 0 && len >= 6 ? kExtendedData : kShortData;
}

void copyApdu(const unsigned char* in, int len, unsigned char* out)
{
    if (out != in && len > 0)
        std::memmove(out, in, static_cast<size_t>(len));
}

/// Enciphers (or deciphers: RC4 is its own inverse) bytes 1.. of a mode-2
/// command in place; byte 0 is left to the caller.
void rc4CommandBody(const unsigned char* key, unsigned char* apdu, int len)
{
    rc4_key_eal3 fresh;
    rc4_key_eal3 work;
    prepare_key_eal3(key, kSessionKeyLen, &fresh);
    work = fresh;
    rc4_eal3(apdu + 1, 3, &work);
    // The data takes the keystream again from its first byte.
    work = fresh;
    const int start = dataStart(apdu, len);
    if (len > start)
        rc4_eal3(apdu + start, len - start, &work);
    explicit_bzero(&fresh, sizeof fresh);
    explicit_bzero(&work, sizeof work);
}

/// The scrambler over a command in place: the header from @p state, the
/// data continuing it (extended length) or from @p state again (short).
void scrambleCommand(unsigned char* apdu, int len, const _rc4_key_& state, int direction)
{
    _rc4_key_ work = state;
    rc4(apdu, kHeaderEnd, &work, direction);
    const int start = dataStart(apdu, len);
    if (start == kShortData)
        work = state;
    if (len > start)
        rc4(apdu + start, len - start, &work, direction);
    explicit_bzero(&work, sizeof work);
}

} // namespace

// --- Mode 2 ------------------------------------------------------------------

void prepare_key_eal3(const unsigned char* key, int /*keyLen*/, rc4_key_eal3* state)
{
    if (state == nullptr)
        return;
    for (int i = 0; i < 256; ++i)
        state->state[i] = static_cast<unsigned char>(i);
    state->x = 0;
    state->y = 0;
    if (key == nullptr)
        return;
    unsigned char j = 0;
    for (int i = 0; i < 256; ++i) {
        const unsigned char t = state->state[i];
        j = static_cast<unsigned char>(j + t + key[i % kSessionKeyLen]);
        state->state[i] = state->state[j];
        state->state[j] = t;
    }
}

void rc4_eal3(unsigned char* buf, int len, rc4_key_eal3* state)
{
    if (buf == nullptr || state == nullptr)
        return;
    unsigned char x = state->x;
    unsigned char y = state->y;
    unsigned char* s = state->state;
    for (int n = 0; n < len; ++n) {
        x = static_cast<unsigned char>(x + 1);
        const unsigned char t = s[x];
        y = static_cast<unsigned char>(y + t);
        s[x] = s[y];
        s[y] = t;
        buf[n] ^= s[static_cast<unsigned char>(s[x] + t)];
    }
    state->x = x;
    state->y = y;
}

unsigned char EAL_Encode_CLA(unsigned char cla, unsigned char channel)
{
    if (channel < 4)
        return static_cast<unsigned char>(cla + channel);
    const unsigned base = (cla & 0x04) == 0 ? (cla | 0x40u) : ((cla & 0xFBu) | 0x60u);
    return static_cast<unsigned char>(base + channel - 4);
}

int EAL_Encode_APDU(const unsigned char* key, int /*keyLen*/, unsigned char channel,
                    const unsigned char* in, int inLen, unsigned char* out)
{
    if (key == nullptr || in == nullptr || out == nullptr || inLen < 1)
        return -1;
    copyApdu(in, inLen, out);
    out[0] = EAL_Encode_CLA(out[0], channel);
    if (inLen < 5)
        return -1;
    rc4CommandBody(key, out, inLen);
    return 0;
}

int EAL_Decode_APDU(const unsigned char* key, int /*keyLen*/, const unsigned char* in, int inLen,
                    unsigned char* out)
{
    if (key == nullptr || in == nullptr || out == nullptr || inLen < 1)
        return 0;
    copyApdu(in, inLen, out);
    rc4_key_eal3 work;
    prepare_key_eal3(key, kSessionKeyLen, &work);
    rc4_eal3(out, inLen, &work);
    explicit_bzero(&work, sizeof work);
    return 0;
}

// --- Modes 1 and 4 -------------------------------------------------------------

void prepare_key(const unsigned char* key, int keyLen, _rc4_key_* state)
{
    if (state == nullptr)
        return;
    for (int i = 0; i < kScramblerSize; ++i)
        state->state[i] = static_cast<unsigned char>(i * i + 1);
    state->x = 0;
    state->y = 0;
    const bool keyed = key != nullptr && keyLen > 0;
    int j = 0;
    for (int i = 0; i < kScramblerSize; ++i) {
        const int k = keyed ? key[i % keyLen] : 0;
        j = (j + state->state[i] + k) % kScramblerSize;
        const unsigned char t = state->state[i];
        state->state[i] = state->state[j];
        state->state[j] = t;
    }
}

void rc4(unsigned char* buf, int len, _rc4_key_* state, int direction)
{
    if (buf == nullptr || state == nullptr)
        return;
    unsigned char* s = state->state;
    int x = state->x % kScramblerSize;
    int y = state->y % kScramblerSize;
    int feedback = 0; // the clear byte before, on both sides
    for (int n = 0; n < len; ++n) {
        x = (x + 1) % kScramblerSize;
        const unsigned char t = s[x];
        y = (y + t + feedback) % kScramblerSize;
        s[x] = s[y];
        s[y] = t;
        const unsigned char k = s[(s[x] + s[y]) % kScramblerSize];
        if (direction == 0) {
            feedback = buf[n];
            buf[n] ^= k;
        } else {
            buf[n] ^= k;
            feedback = buf[n];
        }
    }
    state->x = static_cast<unsigned char>(x);
    state->y = static_cast<unsigned char>(y);
}

int Encode_APDU_Data(const unsigned char* in, int len, _rc4_key_ state, unsigned char* out,
                     int direction)
{
    int rv = 0;
    if (in == nullptr || out == nullptr || len < 0) {
        rv = 1;
    } else {
        copyApdu(in, len, out);
        if (direction != 0) {
            rc4(out, len, &state, 1);
        } else if (len < 5) {
            rv = 1;
        } else {
            scrambleCommand(out, len, state, 0);
        }
    }
    explicit_bzero(&state, sizeof state);
    return rv;
}

void ScramblerStateOf(const unsigned char baseKey[16], const unsigned char lineKey[16],
                      _rc4_key_* s2)
{
    if (baseKey == nullptr || lineKey == nullptr || s2 == nullptr)
        return;
    _rc4_key_ s1;
    prepare_key(baseKey, 16, &s1);
    unsigned char deviceKey[16];
    std::memcpy(deviceKey, lineKey, sizeof deviceKey);
    rc4(deviceKey, sizeof deviceKey, &s1, 0);
    prepare_key(deviceKey, sizeof deviceKey, s2);
    explicit_bzero(&s1, sizeof s1);
    explicit_bzero(deviceKey, sizeof deviceKey);
}

// --- The card's side -------------------------------------------------------------

unsigned char EAL_Decode_CLA(unsigned char cla, unsigned char* plainCla)
{
    // Channels 4..19 of the classes 00, 80, 84 and 0C land in these ranges
    // (0C's run over into 70..77, past what ISO coding decodes, hence the
    // explicit table); below 4 the channel is the low two bits.
    struct Range {
        unsigned char first;
        unsigned char plain;
    };
    static const Range kRanges[] = {{0x40, 0x00}, {0xC0, 0x80}, {0xE0, 0x84}, {0x68, 0x0C}};
    unsigned char plain = static_cast<unsigned char>(cla & 0xFC);
    unsigned char channel = static_cast<unsigned char>(cla & 0x03);
    for (const Range& r : kRanges) {
        if (cla >= r.first && cla < r.first + 16) {
            plain = r.plain;
            channel = static_cast<unsigned char>(cla - r.first + 4);
            break;
        }
    }
    if (plainCla != nullptr)
        *plainCla = plain;
    return channel;
}

int EAL_DecodeCommand(const unsigned char* key, const unsigned char* in, int inLen,
                      unsigned char* out)
{
    if (key == nullptr || in == nullptr || out == nullptr || inLen < 0)
        return -1;
    copyApdu(in, inLen, out);
    if (inLen < 5)
        return -1;
    rc4CommandBody(key, out, inLen);
    return 0;
}

int Decode_APDU_Data(const unsigned char* in, int len, _rc4_key_ state, unsigned char* out)
{
    int rv = 1;
    if (in != nullptr && out != nullptr && len >= 0) {
        copyApdu(in, len, out);
        if (len >= 5) {
            scrambleCommand(out, len, state, 1);
            rv = 0;
        }
    }
    explicit_bzero(&state, sizeof state);
    return rv;
}

void EncodeAnswerData(const unsigned char* in, int len, _rc4_key_ state, unsigned char* out)
{
    if (in != nullptr && out != nullptr && len > 0) {
        copyApdu(in, len, out);
        rc4(out, len, &state, 0);
    }
    explicit_bzero(&state, sizeof state);
}

// --- Clear commands and the check code -------------------------------------------

unsigned long ApduGoesInClear(const unsigned char* apdu, unsigned long len)
{
    if (apdu == nullptr || len < 4)
        return 0;
    static const unsigned char kClear[][4] = {
        {0x80, 0x19, 0x00, 0x00}, {0x00, 0x19, 0x00, 0x00}, {0x80, 0xEF, 0x00, 0x00},
        {0x80, 0xEF, 0x01, 0x01}, {0x80, 0xEF, 0x01, 0x00}, {0x80, 0xEF, 0x02, 0x00},
        {0x80, 0xEF, 0x02, 0x01},
    };
    for (const auto& prefix : kClear)
        if (std::memcmp(apdu, prefix, 4) == 0)
            return 1;
    const unsigned char ins = apdu[1];
    if (ins == 0xEF && apdu[2] == 0x03) // the release of a line
        return 0;
    return ins == 0x19 || ins == 0xEF ? 1 : 0;
}

uint16_t CalCheCodeCRC(const unsigned char* data, int length)
{
    if (data == nullptr || length < 1)
        return 0;
    uint16_t crc = 0;
    for (int n = 0; n < length; ++n) {
        crc ^= static_cast<uint16_t>(data[n] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

} // namespace kq::v34::line
