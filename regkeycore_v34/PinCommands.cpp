// PIN verification, change, unblocking and status of v3.4 keys (device
// slots 7 to 10). The key never receives a PIN: a command proves one with a
// 16-byte key folded from the PIN's SM3 digest, over a challenge of the key.
// PINs, digests, proof keys and proofs live only in buffers wiped on every
// return path, and none of them is logged.
#include "common/algfun.h"
#include "keycore/pin/ProtectedPIN.h"
#include "keycore/pin/Sm3.h"
#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"
#include "regkeycore_v34/TimeStamp.h"
#include "regkeycore_v34/Transmit.h"
#include "regkeycore_v34/WipedBytes.h"

#include <cstdint>
#include <cstring>

namespace kq::v34 {

namespace {

using kq::card::AnswerBuffer;
using kq::card::Apdu;

constexpr size_t kDigestLength = 32;
constexpr size_t kProofKeyLength = 16;
constexpr unsigned long kPinChallengeLength = 16;
/// The challenge followed by as many zero bytes: the block a proof enciphers.
constexpr unsigned long kProofBlockLength = 32;
constexpr size_t kTimeLength = 8;
/// The new PIN's digest followed by the digest of that digest.
constexpr unsigned long kNewPinBlockLength = 2 * kDigestLength;

/// Lc of CHANGE: the length bytes and values of A, B and the time stamp.
constexpr unsigned long kChangeDataLength =
    1 + kProofBlockLength + 1 + kNewPinBlockLength + 1 + kTimeStampLength;
static_assert(kChangeDataLength == 0x6A, "CHANGE carries 106 bytes of data");

/// The security officer's tries are not asked of the key: it reports these.
constexpr unsigned char kSoTries = 8;
/// Answer of the default-PIN query while the PIN is still the default one.
constexpr unsigned long kSwStillDefault = 0x6985;
constexpr unsigned long kSwNotSupported = 0x6D00;
constexpr unsigned long kSwTriesLeftFirst = 0x63C0;
constexpr unsigned long kSwTriesLeftLast = 0x63CF;

/// The longest default PIN a handle can hand over as a plain PIN.
constexpr uint64_t kMaxDefaultPinLength = CProtectedPIN::kMaxChars;

/// The proof key of @p pin: the two halves of its SM3 digest XORed.
void proofKeyOf(CProtectedPIN& pin, unsigned char key[kProofKeyLength])
{
    WipedBytes<kDigestLength> digest;
    pin.GetDigest(KQA_HASH_SM3, digest.data());
    for (size_t i = 0; i < kProofKeyLength; ++i)
        key[i] = digest[i] ^ digest[kProofKeyLength + i];
}

/// SM4 (ECB) of @p len bytes in place under a 16-byte key.
bool sm4InPlace(const unsigned char* key, unsigned char* block, unsigned long len)
{
    return KQA_Encrypt != nullptr
           && KQA_Encrypt(KQA_SYMM_SM4, KQA_MODE_ECB, key, kProofKeyLength, 0, nullptr, block,
                          len, block)
                  != 0;
}

} // namespace

unsigned long verifyPin(long hDev, unsigned char role, CProtectedPIN* pin)
{
    if (pin == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const PFN_CB_SCardGetChallenge getChallenge = g_callbackFunction.SCardGetChallenge;
    if (getChallenge == nullptr)
        return KC_RV_FUNCTION_FAILED;

    // The proof is made in place inside the command, which is wiped with it.
    Apdu command(0x04, 0x20, 0x00, role);
    command.length(kProofBlockLength);
    unsigned char* proof = command.appendSpace(kProofBlockLength);
    const unsigned long sw = getChallenge(hDev, kPinChallengeLength, proof);
    if (sw != KC_SW_OK)
        return sw;

    WipedBytes<kProofKeyLength> key;
    proofKeyOf(*pin, key.data());
    if (!sm4InPlace(key.data(), proof, kProofBlockLength))
        return KC_RV_GENERAL_ERROR; // nothing the key could check: send nothing
    return SenderFor(hDev).send(command);
}

unsigned long changePin(long hDev, unsigned char role, CProtectedPIN* oldPin,
                        CProtectedPIN* newPin)
{
    if (newPin == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const PFN_CB_SCardGetChallenge getChallenge = g_callbackFunction.SCardGetChallenge;
    if (getChallenge == nullptr)
        return KC_RV_FUNCTION_FAILED;

    // Without an old PIN the key is taken to hold the device's default PIN.
    CProtectedPIN defaultPin;
    CProtectedPIN* proving = oldPin;
    if (proving == nullptr) {
        const _SlotInfo* slot = slotOf(hDev);
        if (slot == nullptr || slot->ullDefaultPINLen == 0
            || slot->ullDefaultPINLen > kMaxDefaultPinLength)
            return KC_RV_ARGUMENTS_BAD;
        const auto length = static_cast<unsigned long>(slot->ullDefaultPINLen);
        WipedBytes<kSlotDefaultPinSize> plain;
        std::memcpy(plain.data(), slot->bDefaultPIN, length);
        if (defaultPin.Unserialize(plain.data(), length) == 0)
            return KC_RV_GENERAL_ERROR;
        proving = &defaultPin;
    }

    // One reading of the clock gives both the time key and the time stamp.
    const std::time_t now = moduleNow();
    unsigned char stamp[kTimeStampLength] = {};
    if (!packTimeStamp(now, stamp))
        return KC_RV_GENERAL_ERROR;

    // A: the challenge, the time and zeros, under the old PIN's proof key.
    WipedBytes<kProofBlockLength> a;
    if (getChallenge(hDev, kPinChallengeLength, a.data()) != KC_SW_OK)
        return KC_RV_GENERAL_ERROR;
    WipedBytes<kProofKeyLength> timeKey; // the time, then zeros
    const auto seconds = static_cast<uint64_t>(static_cast<int64_t>(now));
    for (size_t i = 0; i < kTimeLength; ++i)
        timeKey[i] = static_cast<unsigned char>(seconds >> (8 * i));
    std::memcpy(a.data() + kPinChallengeLength, timeKey.data(), kTimeLength);

    WipedBytes<kProofKeyLength> oldKey;
    proofKeyOf(*proving, oldKey.data());
    if (!sm4InPlace(oldKey.data(), a.data(), kProofBlockLength))
        return KC_RV_GENERAL_ERROR;

    // B: the new PIN's digest and its digest, under the time key.
    WipedBytes<kNewPinBlockLength> b;
    newPin->GetDigest(KQA_HASH_SM3, b.data());
    sm3(b.data(), static_cast<int>(kDigestLength), b.data() + kDigestLength);
    if (!sm4InPlace(timeKey.data(), b.data(), kNewPinBlockLength))
        return KC_RV_GENERAL_ERROR;

    Apdu command(0x84, 0x24, 0x00, role);
    command.length(kChangeDataLength);
    const unsigned char aLength = kProofBlockLength;
    const unsigned char bLength = kNewPinBlockLength;
    const unsigned char stampLength = kTimeStampLength;
    command.append(&aLength, 1).append(a.data(), a.size());
    command.append(&bLength, 1).append(b.data(), b.size());
    command.append(&stampLength, 1).append(stamp, sizeof stamp);
    return SenderFor(hDev).send(command);
}

unsigned long unlockPin(long /*hDev*/, unsigned char /*roleToUnlock*/,
                        unsigned char /*authorisingRole*/, CProtectedPIN* /*soPin*/,
                        CProtectedPIN* /*newPin*/)
{
    // v3.4 keys unblock no PIN through the module.
    return kSwNotSupported;
}

unsigned long getPinStatus(long hDev, unsigned char role, unsigned char* status)
{
    if (status == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if (role == ROLE_SO) {
        status[0] = kSoTries; // the default flag is the user PIN's alone
        return KC_SW_OK;
    }

    const kq::card::ApduSender sender = SenderFor(hDev);
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    const unsigned long sw =
        sender.exchange(Apdu(0x00, 0x20, 0x80, role).length(0), answer.data(), answer.size(),
                        &answerLen);
    if (sw >= kSwTriesLeftFirst && sw <= kSwTriesLeftLast)
        status[0] = static_cast<unsigned char>(sw - kSwTriesLeftFirst);
    else if (sw == KC_SW_OK)
        status[0] = answerLen > 0 ? answer.data()[0] : 0;
    else
        return sw;

    const unsigned long isDefault = sender.send(Apdu(0x00, 0x20, 0x82, role).length(0));
    status[1] = isDefault == kSwStillDefault ? 0 : 1;
    return KC_SW_OK;
}

} // namespace kq::v34
