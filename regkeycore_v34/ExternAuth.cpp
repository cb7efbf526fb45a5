// External authentication of the host to the key with a 16-byte key.
#include "common/algfun.h"
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"
#include "regkeycore_v34/Transmit.h"

namespace kq::v34 {

namespace {

constexpr unsigned long kChallengeLength = 8;
constexpr unsigned long kAuthKeyLength = 16;

} // namespace

unsigned long externAuth(long hDev, unsigned char* key)
{
    if (key == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const PFN_CB_SCardGetChallenge getChallenge = g_callbackFunction.SCardGetChallenge;
    if (getChallenge == nullptr)
        return KC_RV_FUNCTION_FAILED;

    // The challenge is enciphered in place, inside the command (wiped with it).
    kq::card::Apdu command(0x00, 0x82, 0x00, 0x00);
    command.length(kChallengeLength);
    unsigned char* answer = command.appendSpace(kChallengeLength);
    const unsigned long sw = getChallenge(hDev, kChallengeLength, answer);
    if (sw != KC_SW_OK)
        return sw;

    // Without the cipher there is nothing to prove: send nothing rather than
    // an answer the key would count as a failed authentication.
    if (KQA_Encrypt == nullptr
        || KQA_Encrypt(KQA_SYMM_DES3, KQA_MODE_ECB, key, kAuthKeyLength, 0, nullptr, answer,
                       kChallengeLength, answer) == 0)
        return KC_RV_GENERAL_ERROR;
    return SenderFor(hDev).send(command);
}

} // namespace kq::v34
