/*
 * Connects to the card in one reader and sends it commands. The constructor's outcome stays in
 * m_result, and the later calls return that stored error instead of touching a card handle that
 * was never opened. Commands go from exchange through transmit to the library, and each raw answer
 * comes back the same way to be split into data and status word.
 */
#include "tests/rig/support/PcscCard.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace kqtest {

std::string printable(const Bytes& bytes)
{
    std::string text;
    for (uint8_t b : bytes) {
        if (b == 0)
            break;
        text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    return text;
}

// The locking follows pcscClientLock() (PcscContext.h).
PcscCard::PcscCard(const PcscContext& context, const std::string& reader)
    : m_result(context.result())
{
    // m_result already holds the context's error, so ok() stays false and the destructor has
    // nothing to disconnect.
    if (!context.ok())
        return;
    std::unique_lock<std::shared_mutex> lock(pcscClientLock());
    m_result = SCardConnect(context.handle(), reader.c_str(), SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card, &m_protocol);
}

PcscCard::~PcscCard()
{
    if (ok()) {
        std::unique_lock<std::shared_mutex> lock(pcscClientLock());
        SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    }
}

LONG PcscCard::atr(Bytes& atr) const
{
    atr.clear();
    if (!ok())
        return m_result;
    BYTE buffer[MAX_ATR_SIZE];
    DWORD length = sizeof buffer;
    DWORD state = 0;
    DWORD protocol = 0;
    DWORD nameLength = 0;
    LONG rv;
    {
        std::unique_lock<std::shared_mutex> lock(pcscClientLock());
        rv = SCardStatus(m_card, nullptr, &nameLength, &state, &protocol, buffer, &length);
    }
    if (rv == SCARD_S_SUCCESS)
        atr.assign(buffer, buffer + std::min<DWORD>(length, sizeof buffer));
    return rv;
}

LONG PcscCard::transmit(const Bytes& command, Bytes& answer) const
{
    answer.clear();
    if (!ok())
        return m_result;
    // The header must match the protocol that SCardConnect settled on, since both T=0 and T=1 were
    // offered.
    const SCARD_IO_REQUEST* pci = m_protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    Bytes buffer(MAX_BUFFER_SIZE_EXTENDED);
    DWORD length = static_cast<DWORD>(buffer.size());
    LONG rv;
    {
        std::shared_lock<std::shared_mutex> lock(pcscClientLock());
        rv = SCardTransmit(m_card, pci, command.data(), static_cast<DWORD>(command.size()),
                           nullptr, buffer.data(), &length);
    }
    if (rv == SCARD_S_SUCCESS)
        answer.assign(buffer.begin(), buffer.begin() + std::min<size_t>(length, buffer.size()));
    return rv;
}

LONG PcscCard::exchange(Bytes command, ApduAnswer& answer) const
{
    answer = ApduAnswer{};
    if (command.size() < 4)
        return SCARD_E_INVALID_PARAMETER;
    for (int round = 0; round < 8; ++round) {
        Bytes raw;
        LONG rv = transmit(command, raw);
        if (rv != SCARD_S_SUCCESS)
            return rv;
        if (raw.size() < 2)
            return SCARD_E_INVALID_VALUE;
        uint8_t sw1 = raw[raw.size() - 2];
        uint8_t sw2 = raw[raw.size() - 1];
        // Data accumulates over the rounds, while sw is overwritten and ends as the last status
        // word.
        answer.data.insert(answer.data.end(), raw.begin(), raw.end() - 2);
        answer.sw = static_cast<uint16_t>(sw1 << 8 | sw2);
        if (sw1 == 0x61) {
            // The card's count becomes Le: 61 10 leads to 00 C0 00 00 10, which fetches 16 bytes.
            command = {0x00, 0xC0, 0x00, 0x00, sw2};
        } else if (sw1 == 0x6C && command.size() >= 5) {
            // The last byte is replaced as Le: 00 B0 00 00 00 answered with 6C 20 is resent as 00
            // B0 00 00 20. The size check keeps P2 of a bare four-byte header from being
            // overwritten.
            command.back() = sw2;
        } else {
            return SCARD_S_SUCCESS;
        }
    }
    // After eight rounds the card may still be asking for more; sw then keeps that 61xx or 6Cxx,
    // so callers must check it.
    return SCARD_S_SUCCESS;
}

} // namespace kqtest
