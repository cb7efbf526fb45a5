// The key commands.
#include "keycore/card/KeyCommands.h"

#include "common/algfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/card/CardSender.h"
#include "keycore/card/CardUtility.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/reg/SlotCall.h"

#include <cstring>
#include <string.h> // explicit_bzero
#include <vector>

using kq::card::AnswerBuffer;
using kq::card::Apdu;
using kq::card::CardSender;

// Loads keys onto the card and fetches an exported session key or a public key's MAC from it.
// Importing a session key is left to the bound module's device row; the other functions build
// their own command and send it under a handle lease. SCardWriteKeyDESMAC needs two exchanges in
// order: it gets a challenge from the card, then enciphers the key and adds a MAC that starts from
// that challenge.
unsigned long SCardImportSessionKey(long hDev, SymmKeyID bKeyID, KQA_AsymAID AsymAlg,
                                    unsigned char bFlag, unsigned char* pbData,
                                    unsigned long dwDataLen)
{
    _SlotInfo* slot = nullptr;
    const kq::device::HandleLease lease(hDev, &slot);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    if (slot->pDevRefRow == nullptr)
        return KC_RV_NOT_SUPPORTED;
    return CallSlot(slot->pDevRefRow->SCardImportSessionKey, hDev, bKeyID, AsymAlg, bFlag, pbData,
                    dwDataLen);
}

unsigned long SCardExportSessionKey(long hDev, unsigned char bPubKeyFID, SymmKeyID bKeyID,
                                    unsigned char* pbOut, unsigned long* pdwOutLen)
{
    const kq::device::HandleLease lease(hDev);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    if (pdwOutLen == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // The caller's room is *pdwOutLen.
    return CardSender(hDev).sendAndCopy(Apdu(0x80, 0x4C, 0x00, bPubKeyFID).data({bKeyID}), pbOut,
                                        pdwOutLen, 0);
}

unsigned long SCardImportAysTempKey(long hDev, AsymKeyImportType bType, unsigned char* pbData,
                                    unsigned long dwDataLen)
{
    const kq::device::HandleLease lease(hDev);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    // Type and length have to match as a pair, and the pair decides P1: type 3 with 34 bytes gives
    // 3; type 5 gives 0 for 135 bytes, 1 for 263 and 2 for 68. Anything else, such as type 5 with
    // 34 bytes, keeps -1 and is refused before a command is sent.
    int p1 = -1;
    if (bType == 3 && dwDataLen == 34)
        p1 = 3;
    else if (bType == 5 && dwDataLen == 135)
        p1 = 0;
    else if (bType == 5 && dwDataLen == 263)
        p1 = 1;
    else if (bType == 5 && dwDataLen == 68)
        p1 = 2;
    if (p1 < 0 || pbData == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    return CardSender(hDev).send(
        Apdu(0x80, 0x9E, static_cast<unsigned char>(p1), 0x00).data(pbData, dwDataLen));
}

unsigned long SCardGetPubKeyMAC(long hDev, unsigned long dwKeyFID, unsigned char* pbMAC)
{
    const kq::device::HandleLease lease(hDev);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    if (pbMAC == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    const unsigned long sw = CardSender(hDev).exchange(
        Apdu(0x80, 0x9C, static_cast<unsigned char>(dwKeyFID & 0xFF), 0x00).length(8),
        answer.data(), answer.size(), &answerLen);
    // The answer goes to a local buffer first, so pbMAC is written only on 0x9000 with exactly 8
    // bytes and stays untouched otherwise.
    if (sw == KC_SW_OK) {
        if (answerLen != 8)
            return KC_RV_FUNCTION_FAILED;
        std::memcpy(pbMAC, answer.data(), 8);
    }
    return sw;
}

unsigned long SCardWriteKey(long hDev, unsigned char P1, unsigned char P2, unsigned char* pbKey,
                            unsigned char bKeyLen)
{
    const kq::device::HandleLease lease(hDev);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    if (pbKey == nullptr || bKeyLen == 0)
        return KC_RV_ARGUMENTS_BAD;
    // The key bytes go out as given; SCardWriteKeyDESMAC uses the same INS D4 with an enciphered
    // key and a MAC.
    return CardSender(hDev).send(Apdu(0x80, 0xD4, P1, P2).data(pbKey, bKeyLen));
}

unsigned long SCardWriteKeyDESMAC(long hDev, unsigned char P1, unsigned char P2,
                                  unsigned char* pbKey, unsigned char bKeyLen,
                                  unsigned long dwMode, unsigned char* pbProtectKey, unsigned char)
{
    const kq::device::HandleLease lease(hDev);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    // Modes above 2 are bad arguments, while 1 and 2 are known but answer not supported. The
    // protection key has to be 16 bytes long, as no length comes with it.
    if (dwMode > 2 || pbKey == nullptr || pbProtectKey == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // Only the secure-messaging form (mode 0) has a defined command.
    if (dwMode != 0)
        return KC_RV_NOT_SUPPORTED;

    unsigned char chaining[8] = {};
    // Only 4 bytes are requested for the 8-byte chaining value; its second half keeps the zeros.
    const unsigned long sw = SCardGetChallenge(hDev, 4, chaining);
    if (sw != KC_SW_OK)
        return sw;

    // Length byte, key, then ISO/IEC 9797-1 padding method 2: 0x80 and zeros
    // to the next multiple of 8 (always at least the 0x80 byte).
    const size_t blockLen = (1 + bKeyLen + 1 + 7) / 8 * 8;
    // A 16-byte key gives a block of 24: 0x10, the key, 0x80 and six zeros. A 7-byte key already
    // needs 16, as length byte and key fill the first 8.
    std::vector<unsigned char> block(blockLen, 0);
    block[0] = bKeyLen;
    std::memcpy(&block[1], pbKey, bKeyLen);
    block[1 + bKeyLen] = 0x80;

    // The length byte announces the enciphered block and the 4-byte MAC; it
    // is written before the MAC is computed over the command so far.
    const auto lc = static_cast<unsigned char>(blockLen + 4);
    Apdu cmd(0x84, 0xD4, P1, P2);
    cmd.append(&lc, 1);
    unsigned char* enciphered = cmd.appendSpace(blockLen);
    unsigned char mac[8] = {};
    // The order of the terms matters: the function pointers are tested before use, and the MAC
    // covers the header, length byte and ciphertext, so the encryption has to fill its space in
    // the command first.
    const bool built =
        KQA_Encrypt != nullptr && KQA_DesMAC != nullptr &&
        KQA_Encrypt(KQA_SYMM_DES3, KQA_MODE_ECB, pbProtectKey, 16, 0, nullptr, block.data(),
                    blockLen, enciphered) != 0 &&
        KQA_DesMAC(pbProtectKey, chaining, cmd.bytes(), static_cast<int>(cmd.size()), mac) != 0;
    // The block holds the key in clear, so it is wiped before the outcome is examined, which
    // covers both returns below.
    explicit_bzero(block.data(), block.size());
    // Keys of up to 246 bytes fit: they give a block of 248 and a length of 252. From 247 bytes
    // the block is 256, too much for the one length byte, and 7 is answered with no write command
    // sent.
    if (!built || blockLen + 4 > 255) {
        explicit_bzero(mac, sizeof(mac));
        return built ? KC_RV_ARGUMENTS_BAD : KC_RV_FUNCTION_FAILED;
    }
    // Only the first 4 of the 8 MAC bytes are sent, matching the 4 in the length byte: 24 + 4 =
    // 0x1C for a 16-byte key.
    cmd.append(mac, 4);
    explicit_bzero(mac, sizeof(mac));
    return CardSender(hDev).send(cmd);
}
