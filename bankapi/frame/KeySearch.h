// The search of a key by its serial number, and the handle of the key an
// export works on (closed when the export ends: the epilogue).
#pragma once

#include <cstddef>
#include <string>

namespace bankapi {

/// Room of every serial-number buffer: the token manager writes up to 63
/// characters and the NUL.
constexpr size_t kSerialNumberBufferSize = 64;
/// Room of the slot list asked for.
constexpr unsigned long kMaxSlots = 32;

/// An open device handle, closed (NDClose) when the holder goes.
class OpenKey
{
public:
    OpenKey() = default;
    ~OpenKey() { close(); }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    long handle() const { return m_handle; }
    bool isOpen() const { return m_handle != 0; }
    /// Takes @p handle, closing the one held before.
    void reset(long handle);
    void close();

private:
    long m_handle = 0;
};

/// What follows the match of the serial number.
enum class AfterMatch {
    Authenticate,         ///< KQExternAuth 0x3F12; a failure gives 3001
    AuthenticateOwnCode,  ///< the same, a failure keeps the token manager's code
    NoAuthentication,
};

/**
 * @brief Finds the present key whose serial number is @p serial (exact,
 *        case-sensitive), keys tried in slot-list order; a key that does
 *        not match is closed before the next is opened.
 * @param[out] key the found key, open (also when its authentication failed).
 * @retval 0 found (and authenticated where asked).
 * @retval 106 no key present, or none with that serial number.
 * @retval 3001 the external authentication failed (AfterMatch::Authenticate).
 * @retval other the failure of NDGetSlotList, NDOpen or KQReadSN, which ends
 *         the search; or KQExternAuth's (AfterMatch::AuthenticateOwnCode).
 * Each failure is logged under "NPAPI". Callers hold g_CS_Set.
 */
int findKeyBySerial(const char* serial, AfterMatch after, OpenKey& key);

/**
 * @brief The ids of the present keys (at most kMaxSlots), by NDGetSlotList
 *        on the shared context.
 * @param[out] slots room for kMaxSlots ids.
 * @param[out] count ids written.
 * @retval 0 listed (count may be 0). @retval other NDGetSlotList's failure.
 */
int listSlots(unsigned long (&slots)[kMaxSlots], unsigned long& count);

/**
 * @brief Reads the serial number of an open key (KQReadSN into a zeroed
 *        buffer of kSerialNumberBufferSize bytes).
 * @retval 0 read into @p serial. @retval other KQReadSN's failure.
 */
int readSerialNumber(long hDev, std::string& serial);

} // namespace bankapi
