// Helpers shared by the token service's tests.
#pragma once

#include "tokenservice/KQKProtocol.h"
#include "tokenservice/Token.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tstest {

using Bytes = std::vector<uint8_t>;

/// A clock the test moves by hand (TickSource).
struct TestClock
{
    static std::atomic<uint64_t> now;
    static uint64_t read() { return now.load(); }
    static void advance(uint64_t ms) { now += ms; }
};

/// Polls @p condition until it holds or @p limit passes.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// Reader names as the keys' driver forms them.
inline std::string keyReader(int n)
{
    char name[80];
    std::snprintf(name, sizeof name, "KQTokenServerV5 USB CD-ROM (SIM%04d) %02d 00", n, n - 1);
    return name;
}

/// A request with data, built field by field in host order.
struct Request
{
    COMMMESSAGE msg{};

    explicit Request(uint32_t type, uint32_t tokenId = 0) { msg.dwCode = type; msg.dwTokenID = tokenId; }
    Request& u32(uint32_t v) { return bytes(&v, sizeof v); }
    Request& text(const std::string& s, bool withNul = true)
    {
        bytes(s.data(), s.size());
        if (withNul)
            bytes("", 1);
        return *this;
    }
    Request& bytes(const void* p, size_t n)
    {
        std::memcpy(msg.byData + msg.dwDataLen, p, n);
        msg.dwDataLen += static_cast<uint32_t>(n);
        return *this;
    }
    Request& bytes(const std::vector<uint8_t>& v) { return bytes(v.data(), v.size()); }
    Request& length(uint32_t len) { msg.dwDataLen = len; return *this; }
};

inline uint32_t u32At(const COMMMESSAGE& msg, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, msg.byData + offset, sizeof v);
    return v;
}

inline std::vector<uint32_t> idsOf(const COMMMESSAGE& msg)
{
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i + 4 <= msg.dwDataLen; i += 4)
        ids.push_back(u32At(msg, i));
    return ids;
}

inline std::vector<uint8_t> dataOf(const COMMMESSAGE& msg)
{
    return std::vector<uint8_t>(msg.byData, msg.byData + msg.dwDataLen);
}

/**
 * Trace text without its time stamps: every line must start with
 * "HH:MM:SS:mmm " (which is dropped); a line that does not is kept whole
 * behind "!! " so that comparisons show it.
 */
inline std::string withoutTimeStamps(const std::string& text)
{
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        bool stamped = line.size() >= 13;
        for (size_t i = 0; stamped && i < 13; ++i) {
            const char c = line[i];
            stamped = (i == 2 || i == 5 || i == 8) ? c == ':' : i == 12 ? c == ' ' : (c >= '0' && c <= '9');
        }
        out += stamped ? line.substr(13) : "!! " + line;
        start = end;
    }
    return out;
}

/// "%08X" of a user id: the owner name of the per-user cache.
inline std::string userName(unsigned uid)
{
    char name[16];
    std::snprintf(name, sizeof name, "%08X", uid);
    return name;
}

} // namespace tstest

/// Reaches into a key for the few states a test cannot reach in time.
class CTokenTestAccess
{
public:
    static void setTradeSignCount(CToken& token, uint64_t count) { token.m_tradeSignCount = count; }
};
