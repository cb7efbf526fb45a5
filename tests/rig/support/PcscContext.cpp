#include "PcscContext.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace kqtest {

std::string pcscText(LONG rv)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(rv));
    return std::string(pcsc_stringify_error(rv)) + " (" + code + ")";
}

ReaderMatch findReader(const std::vector<std::string>& readers,
                       const std::string& key, std::string& name)
{
    if (key.empty())
        return ReaderMatch::None;
    for (const auto& reader : readers) {
        if (reader == key) {
            name = reader;
            return ReaderMatch::Found;
        }
    }
    const std::string serial = "(" + key + ")";
    for (bool bySerial : {true, false}) {
        std::vector<const std::string*> hits;
        for (const auto& reader : readers) {
            bool hit = bySerial ? reader.find(serial) != std::string::npos
                                : reader.compare(0, key.size(), key) == 0;
            if (hit)
                hits.push_back(&reader);
        }
        if (hits.size() > 1)
            return ReaderMatch::Ambiguous;
        if (hits.size() == 1) {
            name = *hits.front();
            return ReaderMatch::Found;
        }
    }
    return ReaderMatch::None;
}

PcscContext::PcscContext()
    : m_result(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context))
{
}

PcscContext::~PcscContext()
{
    if (ok())
        SCardReleaseContext(m_context);
}

LONG PcscContext::listReaders(std::vector<std::string>& readers) const
{
    readers.clear();
    if (!ok())
        return m_result;
    // The list can grow between the two calls; ask again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD length = 0;
        LONG rv = SCardListReaders(m_context, nullptr, nullptr, &length);
        if (rv == SCARD_E_NO_READERS_AVAILABLE)
            return SCARD_S_SUCCESS;
        if (rv != SCARD_S_SUCCESS)
            return rv;
        std::vector<char> buffer(length + 1, '\0');
        rv = SCardListReaders(m_context, nullptr, buffer.data(), &length);
        if (rv == SCARD_E_INSUFFICIENT_BUFFER)
            continue;
        if (rv == SCARD_E_NO_READERS_AVAILABLE)
            return SCARD_S_SUCCESS;
        if (rv != SCARD_S_SUCCESS)
            return rv;
        // a multi-string: names, each NUL-terminated, then an empty one
        buffer.back() = '\0';
        for (const char* p = buffer.data(); *p; p += std::strlen(p) + 1)
            readers.emplace_back(p);
        return SCARD_S_SUCCESS;
    }
    return SCARD_E_INSUFFICIENT_BUFFER;
}

LONG PcscContext::waitReaderChange(DWORD timeoutMs, long* elapsedMs) const
{
    if (!ok())
        return m_result;
    std::vector<std::string> readers;
    listReaders(readers);
    SCARD_READERSTATE state{};
    state.szReader = "\\\\?PnP?\\Notification";
    // Newer pcsc-lite compares the reader count kept in the high word with
    // its own; pcscd 1.9.9 waits for the count to change during the call.
    state.dwCurrentState = static_cast<DWORD>(readers.size()) << 16;
    auto begin = std::chrono::steady_clock::now();
    LONG rv = SCardGetStatusChange(m_context, timeoutMs, &state, 1);
    if (elapsedMs)
        *elapsedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - begin)
                                           .count());
    return rv;
}

} // namespace kqtest
