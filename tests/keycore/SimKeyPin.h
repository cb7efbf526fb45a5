// VERIFY of the user PIN on a simulated v3.4 key, straight through
// NDTransmit, for tests that need the verified state without the PIN
// procedures: the PIN's SM3 digest folded to an SM4 key that enciphers the
// key's challenge.
#pragma once

#include "keycore/keycore.h"
#include "keysim/AlgorithmStandIn.h"

#include <string>

namespace kctest {

inline unsigned long VerifyUserPinOnKey(long hDev, const std::string& pin)
{
    unsigned char challenge[32] = {};
    unsigned long len = sizeof challenge;
    unsigned char getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x10};
    unsigned long sw = NDTransmit(hDev, getChallenge, sizeof getChallenge, challenge, &len);
    if (sw != 0x9000 || len != 16)
        return sw;
    unsigned char digest[32];
    keysim::standInHash(8, reinterpret_cast<const unsigned char*>(pin.data()),
                        static_cast<int>(pin.size()), digest);
    unsigned char key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = digest[i] ^ digest[i + 16];
    unsigned char cmd[5 + 32] = {0x04, 0x20, 0x00, 0x02, 0x20};
    keysim::standInEncrypt(208, 1, key, 16, 0, nullptr, challenge, 32, cmd + 5);
    unsigned char answer[8];
    len = sizeof answer;
    return NDTransmit(hDev, cmd, sizeof cmd, answer, &len);
}

} // namespace kctest
