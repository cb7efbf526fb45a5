#include "tests/rig/support/PcscContext.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kqtest {

std::shared_mutex& pcscClientLock()
{
    // never destroyed: no thread can outlive it
    static auto* const lock = new std::shared_mutex;
    return *lock;
}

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
{
    std::unique_lock<std::shared_mutex> lock(pcscClientLock());
    m_result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context);
}

PcscContext::~PcscContext()
{
    if (ok()) {
        std::unique_lock<std::shared_mutex> lock(pcscClientLock());
        SCardReleaseContext(m_context);
    }
}

LONG PcscContext::listReaders(std::vector<std::string>& readers) const
{
    readers.clear();
    if (!ok())
        return m_result;
    // every name with its NUL, then the empty name that ends the list;
    // two more zero bytes the library never writes end any list read back
    const DWORD room = PCSCLITE_MAX_READERS_CONTEXTS * MAX_READERNAME + 1;
    std::vector<char> buffer(room + 2, '\0');
    DWORD length = room;
    LONG rv;
    {
        std::unique_lock<std::shared_mutex> lock(pcscClientLock());
        rv = SCardListReaders(m_context, nullptr, buffer.data(), &length);
    }
    if (rv == SCARD_E_NO_READERS_AVAILABLE)
        return SCARD_S_SUCCESS;
    if (rv != SCARD_S_SUCCESS)
        return rv;
    for (const char* p = buffer.data(); *p; p += std::strlen(p) + 1)
        readers.emplace_back(p);
    return SCARD_S_SUCCESS;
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
    // without pcscClientLock(): it would be held for the whole wait
    LONG rv = SCardGetStatusChange(m_context, timeoutMs, &state, 1);
    if (elapsedMs)
        *elapsedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - begin)
                                           .count());
    return rv;
}

} // namespace kqtest
