// External authentication and the key commands.
#include "CardCommands.h"

#include "BindingUnits.h"
#include "DeviceLayer.h"
#include "KeyDerivationAccess.h"
#include "HandleRegistry.h"
#include "ResultCodes.h"
#include "SlotCall.h"

#include <cstring>
#include <vector>

namespace {

// Authenticates to the card with a derived key and imports, exports and writes keys. External
// authentication and the session key import are handed to the bound module's function row through
// CallSlot; the other card commands build their APDU here and send it with NDTransmitBounded. Each
// card command checks the device handle first and returns that check's code when it fails. Derived
// keys come from TokenKeyDerivation, which the small generate and expand functions also use.
const char kTag[] = "KeyCore";

// SCardExternAuth accepts a derived key only at this length, and KQGetKeyValue reports it on
// success.
constexpr unsigned long kAuthKeyLen = 16;

} // namespace

// Selects the file when one is given, derives the matching key and lets the bound module run the
// authentication with it. A dwFID of 0 skips the selection and leaves the current file in place.
unsigned long SCardExternAuth(long hDev, unsigned long dwFID)
{
    _SlotInfo* slot = nullptr;
    const unsigned long check = CheckDeviceHandle(hDev, &slot);
    if (check != KC_RV_OK)
        return check;
    if (dwFID != 0) {
        const unsigned long sw = SCardSelectFile(hDev, dwFID, nullptr);
        if (sw != KC_SW_OK)
            return sw;
    }
    // File 0x3F00 takes key 1 and every other value key 2, including 0, where nothing was
    // selected.
    const unsigned long keyId = dwFID == 0x3F00 ? 1 : 2;
    unsigned char key[kAuthKeyLen] = {};
    unsigned long keyLen = sizeof(key);
    // A key that cannot be derived is never replaced by a zero key: nothing
    // is sent.
    if (KQGetKeyValue(hDev, keyId, key, &keyLen) != KC_RV_OK || keyLen != kAuthKeyLen) {
        explicit_bzero(key, sizeof(key));
        return KC_RV_GENERAL_ERROR;
    }
    const DevRefFunctionTable* row = slot->pDevRefRow;
    const unsigned long sw =
        row == nullptr ? KC_RV_NOT_SUPPORTED : CallSlot(row->SCardExternAuth, hDev, key);
    // The derived key is wiped whether the module succeeded, failed or was not there.
    explicit_bzero(key, sizeof(key));
    return sw;
}

// Derives a key from the key id and the ATR that NDOpen stored in the record, so the handle must
// come from an open that got as far as reading the ATR. *pdwKeyLen is set to 16 only after the
// derivation succeeded.
unsigned long KQGetKeyValue(long hDev, unsigned long dwKeyID, unsigned char* pbKey,
                            unsigned long* pdwKeyLen)
{
    _SlotInfo* slot = nullptr;
    if (pdwKeyLen == nullptr || CheckDeviceHandle(hDev, &slot, KC_RV_ARGUMENTS_BAD) != KC_RV_OK)
        return KC_RV_ARGUMENTS_BAD;
    // A null pbKey is a size query. It is answered with 128 before the key id is looked at, so it
    // succeeds for an unknown id too.
    if (pbKey == nullptr) {
        *pdwKeyLen = 128;
        return KC_RV_OK;
    }
    if (!kq::KeyDerivation::isKeyId(dwKeyID))
        return KC_RV_ARGUMENTS_BAD;
    const auto derivation = TokenKeyDerivation();
    // Limits the stored length to the size of the ATR array, so the derivation cannot read past
    // it.
    const size_t atrLen = slot->ullATRLen < kSlotAtrSize ? slot->ullATRLen : kSlotAtrSize;
    if (!derivation || !derivation->keyValue(dwKeyID, slot->bATR, atrLen, pbKey)) {
        LogA(kTag, 0, 0, "KQGetKeyValue key 0x%lx cannot be derived", dwKeyID);
        return KC_RV_GENERAL_ERROR;
    }
    *pdwKeyLen = kAuthKeyLen;
    return KC_RV_OK;
}

// Answers 1 on success and 0 on failure, the reverse of the status codes elsewhere here. Having no
// derivation object counts as failure.
int MKGenerateAlg0(unsigned char* out, unsigned char* in, int len)
{
    const auto derivation = TokenKeyDerivation();
    return derivation && derivation->mkGenerate(0, out, in, len) ? 1 : 0;
}

int MKGenerateAlg1(unsigned char* out, unsigned char* in, int len)
{
    const auto derivation = TokenKeyDerivation();
    return derivation && derivation->mkGenerate(1, out, in, len) ? 1 : 0;
}

// Takes its input first and its output last, the opposite order to the MKGenerate functions; the 1
// and 0 results mean the same.
int ExpandDATA0(unsigned char* data, int len, unsigned char* out)
{
    const auto derivation = TokenKeyDerivation();
    return derivation && derivation->expandData(0, data, len, out) ? 1 : 0;
}

int ExpandDATA1(unsigned char* data, int len, unsigned char* out)
{
    const auto derivation = TokenKeyDerivation();
    return derivation && derivation->expandData(1, data, len, out) ? 1 : 0;
}

// Only the handle and the presence of a bound module are checked here; the key data and its length
// reach the module as given.
unsigned long SCardImportSessionKey(long hDev, SymmKeyID bKeyID, KQA_AsymAID AsymAlg,
                                    unsigned char bFlag, unsigned char* pbData,
                                    unsigned long dwDataLen)
{
    _SlotInfo* slot = nullptr;
    const unsigned long check = CheckDeviceHandle(hDev, &slot);
    if (check != KC_RV_OK)
        return check;
    if (slot->pDevRefRow == nullptr)
        return KC_RV_NOT_SUPPORTED;
    return CallSlot(slot->pDevRefRow->SCardImportSessionKey, hDev, bKeyID, AsymAlg, bFlag, pbData,
                    dwDataLen);
}

// With a null pbOut the command is still sent and only the length of the answer is returned. An
// answer longer than the caller's room gives 0x30, with nothing copied and *pdwOutLen unchanged.
unsigned long SCardExportSessionKey(long hDev, unsigned char bPubKeyFID, SymmKeyID bKeyID,
                                    unsigned char* pbOut, unsigned long* pdwOutLen)
{
    const unsigned long check = CheckDeviceHandle(hDev, nullptr);
    if (check != KC_RV_OK)
        return check;
    if (pdwOutLen == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const unsigned char cmd[] = {0x80, 0x4C, 0x00, bPubKeyFID, 0x01, bKeyID};
    // Sized for the largest possible answer, so the caller's room is compared with the real length
    // below and does not make the transmit itself fail.
    std::vector<unsigned char> answer(kMaxAnswerData);
    unsigned long answerLen = 0;
    const unsigned long sw =
        NDTransmitBounded(hDev, cmd, sizeof(cmd), answer.data(), answer.size(), &answerLen);
    if (sw == KC_SW_OK) {
        if (pbOut != nullptr) {
            // The caller's room is *pdwOutLen.
            if (answerLen > *pdwOutLen)
                return KC_RV_DEVICE_ERROR;
            std::memcpy(pbOut, answer.data(), answerLen);
        }
        *pdwOutLen = answerLen;
    }
    explicit_bzero(answer.data(), answer.size());
    return sw;
}

unsigned long SCardImportAysTempKey(long hDev, AsymKeyImportType bType, unsigned char* pbData,
                                    unsigned long dwDataLen)
{
    const unsigned long check = CheckDeviceHandle(hDev, nullptr);
    if (check != KC_RV_OK)
        return check;
    // P1 follows from the import type together with the exact data length; for example type 5 with
    // 263 bytes gives 1. Any other pair leaves -1 and is refused before something is sent.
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
    std::vector<unsigned char> cmd = {0x80, 0x9E, static_cast<unsigned char>(p1), 0x00, 0, 0, 0};
    // Three bytes are reserved for the length field, and the vector is then cut to the size
    // SetApduLC returns, so the key data follows the header directly.
    cmd.resize(SetApduLC(&cmd[4], dwDataLen));
    cmd.insert(cmd.end(), pbData, pbData + dwDataLen);
    unsigned char answer[kMaxAnswerData];
    unsigned long answerLen = 0;
    const unsigned long sw =
        NDTransmitBounded(hDev, cmd.data(), cmd.size(), answer, sizeof(answer), &answerLen);
    // The command holds the imported key data, so it is wiped whatever the card answered.
    explicit_bzero(cmd.data(), cmd.size());
    return sw;
}

unsigned long SCardGetPubKeyMAC(long hDev, unsigned long dwKeyFID, unsigned char* pbMAC)
{
    const unsigned long check = CheckDeviceHandle(hDev, nullptr);
    if (check != KC_RV_OK)
        return check;
    if (pbMAC == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // Only the low byte of the file id goes into P1: 0x2F03 is sent as 0x03. The last byte asks
    // for 8 bytes of answer.
    const unsigned char cmd[] = {0x80, 0x9C, static_cast<unsigned char>(dwKeyFID & 0xFF), 0x00,
                                 0x08};
    unsigned char answer[kMaxAnswerData];
    unsigned long answerLen = 0;
    const unsigned long sw =
        NDTransmitBounded(hDev, cmd, sizeof(cmd), answer, sizeof(answer), &answerLen);
    if (sw == KC_SW_OK) {
        // A success status with another length is refused, so pbMAC is written with all 8 bytes or
        // not at all.
        if (answerLen != 8)
            return KC_RV_FUNCTION_FAILED;
        std::memcpy(pbMAC, answer, 8);
    }
    return sw;
}

// Sends the key bytes as given, behind a five-byte header. The length is a single byte, so 1 to
// 255 bytes fit the short form and 0 is refused.
unsigned long SCardWriteKey(long hDev, unsigned char P1, unsigned char P2, unsigned char* pbKey,
                            unsigned char bKeyLen)
{
    const unsigned long check = CheckDeviceHandle(hDev, nullptr);
    if (check != KC_RV_OK)
        return check;
    if (pbKey == nullptr || bKeyLen == 0)
        return KC_RV_ARGUMENTS_BAD;
    std::vector<unsigned char> cmd = {0x80, 0xD4, P1, P2, bKeyLen};
    cmd.insert(cmd.end(), pbKey, pbKey + bKeyLen);
    unsigned char answer[kMaxAnswerData];
    unsigned long answerLen = 0;
    const unsigned long sw =
        NDTransmitBounded(hDev, cmd.data(), cmd.size(), answer, sizeof(answer), &answerLen);
    explicit_bzero(cmd.data(), cmd.size());
    return sw;
}

// Encrypts the padded key under pbProtectKey and appends the first 4 bytes of a MAC that is
// chained from a fresh card challenge.
unsigned long SCardWriteKeyDESMAC(long hDev, unsigned char P1, unsigned char P2,
                                  unsigned char* pbKey, unsigned char bKeyLen,
                                  unsigned long dwMode, unsigned char* pbProtectKey, unsigned char)
{
    const unsigned long check = CheckDeviceHandle(hDev, nullptr);
    if (check != KC_RV_OK)
        return check;
    if (dwMode > 2 || pbKey == nullptr || pbProtectKey == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // Only the secure-messaging form (mode 0) has a defined command.
    if (dwMode != 0)
        return KC_RV_NOT_SUPPORTED;

    // Starts as zeros, so bytes the challenge does not fill have a defined value in the MAC.
    unsigned char chaining[8] = {};
    unsigned long sw = SCardGetChallenge(hDev, 4, chaining);
    if (sw != KC_SW_OK)
        return sw;

    // Length byte, key, then ISO/IEC 9797-1 padding method 2: 0x80 and zeros
    // to the next multiple of 8 (always at least the 0x80 byte).
    const size_t blockLen = (1 + bKeyLen + 1 + 7) / 8 * 8;
    std::vector<unsigned char> block(blockLen, 0);
    block[0] = bKeyLen;
    std::memcpy(&block[1], pbKey, bKeyLen);
    block[1 + bKeyLen] = 0x80;

    // The length byte already counts the 4 MAC bytes appended later, because the MAC is computed
    // over this header as well as the encrypted block.
    std::vector<unsigned char> cmd = {0x84, 0xD4, P1, P2,
                                      static_cast<unsigned char>(blockLen + 4)};
    cmd.resize(5 + blockLen);
    unsigned char mac[8] = {};
    // Both client functions report failure as 0, and the order matters: the MAC covers the
    // ciphertext that KQA_Encrypt has just put behind the header.
    const bool built =
        KQA_Encrypt != nullptr && KQA_DesMAC != nullptr &&
        KQA_Encrypt(201, 1, pbProtectKey, 16, 0, nullptr, block.data(), blockLen, &cmd[5]) != 0 &&
        KQA_DesMAC(pbProtectKey, chaining, cmd.data(), static_cast<int>(cmd.size()), mac) != 0;
    explicit_bzero(block.data(), block.size());
    // The length must fit one byte. A 246-byte key gives 248 + 4 = 252 and is sent; 247 bytes give
    // 256 + 4 = 260 and are refused here, before anything goes out.
    if (!built || blockLen + 4 > 255) {
        explicit_bzero(cmd.data(), cmd.size());
        return built ? KC_RV_ARGUMENTS_BAD : KC_RV_FUNCTION_FAILED;
    }
    cmd.insert(cmd.end(), mac, mac + 4);
    unsigned char answer[kMaxAnswerData];
    unsigned long answerLen = 0;
    sw = NDTransmitBounded(hDev, cmd.data(), cmd.size(), answer, sizeof(answer), &answerLen);
    explicit_bzero(cmd.data(), cmd.size());
    return sw;
}
