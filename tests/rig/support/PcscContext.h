// A PC/SC context for the rig's tools and tests (RAII over libpcsclite).
#pragma once

#include <winscard.h>

#include <string>
#include <vector>

namespace kqtest {

/// "Reader is unavailable. (0x80100017)": pcsc-lite's text and the code.
std::string pcscText(LONG rv);

/// How a reader was asked for.
enum class ReaderMatch {
    Found,     ///< exactly one reader
    None,      ///< no reader matches
    Ambiguous  ///< several readers match a prefix or serial
};

/**
 * @brief Picks the reader a user means by @p key.
 *
 * In this order: the exact reader name; the reader whose USB serial is
 * @p key (its name contains "(key)"); the reader whose name starts with
 * @p key. Reader names end in a slot index that depends on plug order, so
 * callers match by serial or prefix, never by the whole name.
 * @param[out] name the reader, when Found
 */
ReaderMatch findReader(const std::vector<std::string>& readers,
                       const std::string& key, std::string& name);

/**
 * @brief An established PC/SC context, released on destruction.
 *
 * The client library reads PCSCLITE_CSOCK_NAME once per process, at its
 * first call: whoever runs a private daemon must set it before.
 */
class PcscContext
{
public:
    PcscContext();
    ~PcscContext();

    PcscContext(const PcscContext&) = delete;
    PcscContext& operator=(const PcscContext&) = delete;

    /// @retval SCARD_S_SUCCESS the context is usable
    /// @retval other what SCardEstablishContext returned
    LONG result() const { return m_result; }
    bool ok() const { return m_result == SCARD_S_SUCCESS; }
    SCARDCONTEXT handle() const { return m_context; }

    /**
     * @brief The reader names.
     * @retval SCARD_S_SUCCESS done (no readers is an empty list, not an error)
     * @retval other the SCardListReaders error
     */
    LONG listReaders(std::vector<std::string>& readers) const;

    /**
     * @brief Waits for a reader to come or go (the PnP notification).
     * @param[out] elapsedMs how long the wait took
     * @retval SCARD_S_SUCCESS the reader list changed
     * @retval SCARD_E_TIMEOUT nothing changed within @p timeoutMs
     * @retval other the SCardGetStatusChange error
     */
    LONG waitReaderChange(DWORD timeoutMs, long* elapsedMs = nullptr) const;

private:
    SCARDCONTEXT m_context = 0;
    LONG m_result;
};

} // namespace kqtest
