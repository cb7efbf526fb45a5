// A PC/SC context for the rig's tools and tests (RAII over libpcsclite).
#pragma once

#include <winscard.h>

#include <shared_mutex>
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
 * @brief The lock every PC/SC call of this library goes through.
 *
 * pcsc-lite 1.9.9's client library keeps the contexts and card handles of
 * the whole process in lists of its own, and they are not safe between
 * threads even when each thread has a context of its own:
 * - SCardDisconnect looks its handle up a second time, walking every
 *   context's list, and unlinks it, with no lock held. A context that
 *   another thread releases meanwhile is freed under its feet (a crash in
 *   SCardDisconnect while another thread sits in SCardEstablishContext).
 * - SCardConnect adds its handle holding only its own context's lock,
 *   while every other thread's handle look-up walks that same list.
 * - SCardListReaders and SCardStatus refill one process-wide reader table
 *   in place, then read it back.
 *
 * So the calls that change those lists or refill that table
 * (SCardEstablishContext, SCardReleaseContext, SCardConnect,
 * SCardDisconnect, SCardListReaders, SCardStatus) hold the lock alone;
 * SCardTransmit, which can take seconds on a slow key, shares it with other
 * transmits. SCardGetStatusChange goes without: it blocks for its whole
 * time-out, and looks up only its context (under the library's own lock).
 * Code that calls the library itself while these classes are in use in
 * other threads follows the same rule. The lock is never destroyed, so a
 * thread may still use it while the process exits.
 */
std::shared_mutex& pcscClientLock();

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
     *
     * One call with room for the longest list the client library can
     * make, so a list that changes meanwhile can never outgrow the buffer
     * (an SCardGetStatusChange in another thread refills the library's
     * reader table without the lock).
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
    LONG m_result = SCARD_E_NO_SERVICE;
};

} // namespace kqtest
