// A card connection for the rig's tools and tests (RAII over libpcsclite).
#pragma once

#include "tests/rig/support/PcscContext.h"
#include "tests/support/Hex.h"

#include <string>

namespace kqtest {

/// A command's answer split into data and status word.
struct ApduAnswer {
    Bytes data;
    uint16_t sw = 0;
};

/// Printable text of answer data up to the first NUL; other bytes become '.'.
std::string printable(const Bytes& bytes);

/**
 * @brief A shared connection to the card in one reader (T=0 or T=1),
 *        disconnected with "leave card" on destruction.
 */
class PcscCard
{
public:
    PcscCard(const PcscContext& context, const std::string& reader);
    ~PcscCard();

    PcscCard(const PcscCard&) = delete;
    PcscCard& operator=(const PcscCard&) = delete;

    /// @retval SCARD_S_SUCCESS connected
    /// @retval other what SCardConnect returned
    LONG result() const { return m_result; }
    bool ok() const { return m_result == SCARD_S_SUCCESS; }
    SCARDHANDLE handle() const { return m_card; }

    /**
     * @brief The ATR the reader reports for the card.
     * @retval SCARD_S_SUCCESS @p atr holds it
     * @retval other the SCardStatus error
     */
    LONG atr(Bytes& atr) const;

    /**
     * @brief Sends one command; @p answer gets the raw answer (data + SW).
     * @retval SCARD_S_SUCCESS answered
     * @retval other the SCardTransmit error
     */
    LONG transmit(const Bytes& command, Bytes& answer) const;

    /**
     * @brief Sends a command and follows the card's ISO 7816 hints: 61xx
     *        (fetch the rest with GET RESPONSE) and 6Cxx (repeat with that
     *        Le), a few rounds at most.
     * @retval SCARD_S_SUCCESS answered (any status word)
     * @retval SCARD_E_INVALID_PARAMETER @p command is shorter than a header
     * @retval SCARD_E_INVALID_VALUE the card answered less than a status word
     * @retval other the SCardTransmit error
     */
    LONG exchange(Bytes command, ApduAnswer& answer) const;

private:
    SCARDHANDLE m_card = 0;
    DWORD m_protocol = 0;
    LONG m_result;
};

} // namespace kqtest
