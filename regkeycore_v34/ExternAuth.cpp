// External authentication of the host to the key with a 16-byte key.
#include "ModuleExports.h"
#include "ModuleState.h"
#include "StatusWords.h"
#include "Transmit.h"
#include "algfun.h"

#include <string.h>

namespace {

using namespace kq::v34;

constexpr unsigned long kChallengeLength = 8;
constexpr unsigned long kAuthKeyLength = 16;

/// Wipes what it guards when it goes out of scope.
struct WipeOnExit {
    unsigned char* data;
    size_t size;
    ~WipeOnExit() { explicit_bzero(data, size); }
};

} // namespace

V34_EXPORT unsigned long __SCardExternAuth(long hDev, unsigned char* key)
{
    if (key == nullptr)
        return kRvBadArguments;
    const PFN_CB_SCardGetChallenge getChallenge = g_callbackFunction.SCardGetChallenge;
    if (getChallenge == nullptr)
        return kRvFunctionFailed;

    unsigned char command[5 + kChallengeLength] = {0x00, 0x82, 0x00, 0x00, kChallengeLength};
    WipeOnExit wipe{command, sizeof command};
    unsigned char* answer = command + 5;
    const unsigned long sw = getChallenge(hDev, kChallengeLength, answer);
    if (sw != kSwSuccess)
        return sw;

    // Without the cipher there is nothing to prove: send nothing rather than
    // an answer the key would count as a failed authentication.
    if (KQA_Encrypt == nullptr
        || KQA_Encrypt(KQA_SYMM_DES3, KQA_MODE_ECB, key, kAuthKeyLength, 0, nullptr, answer,
                       kChallengeLength, answer) == 0)
        return kRvGeneralError;
    return TransmitCommand(hDev, command, sizeof command);
}
