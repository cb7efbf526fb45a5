// APDU line encryption (device slots 2 and 4): which commands are protected,
// and the protection of a command or an answer with what the negotiation
// set up.
//
// The ciphers are what the keys speak (line/LineCipher.h): mode 2 restarts
// RC4 under the session key for every APDU, so the keystream repeats from
// one APDU to the next, and modes 1 and 4 rest on the installation's
// constants. They are kept because the keys accept nothing else. Every key
// and state made here lives in this call's own memory and is wiped before it
// returns; none is logged.
#include "common/algfun.h"
#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"
#include "regkeycore_v34/line/LineCipher.h"
#include "regkeycore_v34/line/LineNegotiation.h"

#include <string.h>

#include <climits>

namespace kq::v34 {

namespace {

constexpr unsigned long kLineKeyValueId = 2;
constexpr size_t kKeyLen = 16;
constexpr short kCommand = 1;

/// Wipes a local secret when it goes.
class Wipe
{
public:
    Wipe(void* p, size_t n) : m_p(p), m_n(n) {}
    ~Wipe() { explicit_bzero(m_p, m_n); }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    void* m_p;
    size_t m_n;
};

/// Mode 2: RC4 under the line's session key, deciphered from the store for
/// this call only. 5 when the line has no entry or its key cannot be had
/// (out untouched).
unsigned long protectNegotiated(long hDev, const _SlotInfo& slot, const unsigned char* in,
                                int len, unsigned char* out, short direction)
{
    const auto it = LineKey_map.find(getATRWithLineID(slot));
    if (it == LineKey_map.end())
        return KC_RV_GENERAL_ERROR;
    unsigned char keyValue[kKeyLen] = {};
    const Wipe wipeKeyValue(keyValue, sizeof keyValue);
    unsigned long keyValueLen = sizeof keyValue;
    const PFN_CB_KQGetKeyValue getKeyValue = g_callbackFunction.KQGetKeyValue;
    if (getKeyValue == nullptr || getKeyValue(hDev, kLineKeyValueId, keyValue, &keyValueLen) != 0
        || keyValueLen != kKeyLen)
        return KC_RV_GENERAL_ERROR;
    unsigned char sessionKey[kSessionKeyLen] = {};
    const Wipe wipeSessionKey(sessionKey, sizeof sessionKey);
    if (KQA_Decrypt == nullptr
        || KQA_Decrypt(KQA_SYMM_DES3, KQA_MODE_ECB, keyValue, sizeof keyValue, 0, nullptr,
                       it->second.encSessionKey, kSessionKeyLen, sessionKey)
               == 0)
        return KC_RV_GENERAL_ERROR;
    if (direction == kCommand)
        line::EAL_Encode_APDU(sessionKey, kSessionKeyLen, slot.bLineID, in, len, out);
    else
        line::EAL_Decode_APDU(sessionKey, kSessionKeyLen, in, len, out);
    return KC_RV_OK;
}

/// Modes 1 and 4: the scrambler, keyed afresh for every APDU from the
/// installation's base key and the handle's line key bytes.
unsigned long protectScrambled(const _SlotInfo& slot, const unsigned char* in, int len,
                               unsigned char* out, short direction)
{
    if (!g_lineSettings.loaded)
        return KC_RV_GENERAL_ERROR;
    unsigned char baseKey[kKeyLen] = {};
    const Wipe wipeBaseKey(baseKey, sizeof baseKey);
    if (KQA_Decrypt == nullptr
        || KQA_Decrypt(KQA_SYMM_DES3, KQA_MODE_ECB, g_lineSettings.values.des3Mk.data(),
                       g_lineSettings.values.des3Mk.size(), 0, nullptr,
                       g_lineSettings.values.rc4KeyArray.data(), kKeyLen, baseKey)
               == 0)
        return KC_RV_GENERAL_ERROR;
    _rc4_key_ state;
    const Wipe wipeState(&state, sizeof state);
    line::ScramblerStateOf(baseKey, slot.bLineKey, &state);
    line::Encode_APDU_Data(in, len, state, out, direction == kCommand ? 0 : 1);
    return KC_RV_OK;
}

} // namespace

unsigned long lineProtectNeedEncrypt(long /*hDev*/, const unsigned char* apdu, unsigned long len)
{
    return line::ApduGoesInClear(apdu, len);
}

unsigned long lineProtectEncApdu(long hDev, const unsigned char* in, unsigned long len,
                                 unsigned char* out, short direction)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || (len != 0 && (in == nullptr || out == nullptr)) || len > INT_MAX)
        return KC_RV_ARGUMENTS_BAD;
    const CLock_LineProtect lock;
    const int n = static_cast<int>(len);
    switch (slot->ullLineProtectMode) {
    case 2:
        return protectNegotiated(hDev, *slot, in, n, out, direction);
    case 1:
    case 4:
        return protectScrambled(*slot, in, n, out, direction);
    default:
        // Never hand back in clear what was meant to be protected.
        return KC_RV_GENERAL_ERROR;
    }
}

} // namespace kq::v34
