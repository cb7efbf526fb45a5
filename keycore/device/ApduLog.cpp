// The APDU trace of the exchange, with secrets kept out.
#include "keycore/device/ApduLog.h"

#include "common/loglibfun.h"
#include "keycore/card/CardBasics.h"
#include "keycore/device/ApduLimits.h"

#include <cstdio>

namespace {

const char kTag[] = "KeyCore";

thread_local int t_secretScopes = 0;

} // namespace

ApduLogSecretScope::ApduLogSecretScope()
{
    ++t_secretScopes;
}

ApduLogSecretScope::~ApduLogSecretScope()
{
    --t_secretScopes;
}

bool IsSecretApdu(const unsigned char* apdu, unsigned long len)
{
    if (t_secretScopes > 0)
        return true;
    if (apdu == nullptr || len < 2)
        return false;
    switch (apdu[1]) {
    case 0x2A:
        // PERFORM SECURITY OPERATION: decrypted data; but P1 P2 9E EE are a
        // display key's trade and language commands, with nothing secret.
        return !(len >= 4 && apdu[2] == 0x9E && apdu[3] == 0xEE);
    case 0x20: // VERIFY: a PIN
    case 0x24: // CHANGE REFERENCE DATA: PINs
    case 0x2C: // RESET RETRY COUNTER: PINs
    case 0x82: // EXTERNAL AUTHENTICATE: the challenge's answer
    case 0x88: // INTERNAL AUTHENTICATE
    case 0x4A: // key import under a session key
    case 0x4C: // session key export
    case 0x4D: // SM2 key pair import: the private key
    case 0x54: // SM2 decryption: the plain text
    case 0x56: // SM2 encryption: the plain text
    case 0x78: // SSF33 key load
    case 0x79: // SM1 key load
    case 0x86: // AES key load
    case 0x98: // session key import
    case 0x9E: // key import
    case 0xC6: // RSA encryption: the plain text
    case 0xC8: // RSA decryption: the plain text
    case 0xD4: // key writing
    case 0xE5: // initialisation: both PINs' digests
    case 0xEF: // line key negotiation
        return true;
    default:
        return false;
    }
}

unsigned long LoggableCommandLen(bool secret, unsigned long len)
{
    return secret && len > 4 ? 4 : len;
}

void LogCommand(bool secret, const unsigned char* cmd, unsigned long len)
{
    char hex[2 * kMaxCommandLen + 1];
    AscToHex(hex, const_cast<unsigned char*>(cmd),
             static_cast<int>(LoggableCommandLen(secret, len)));
    if (secret)
        LogA(kTag, 0, 0, "APDU -> %s (%lu bytes)", hex, len);
    else
        LogA(kTag, 0, 0, "APDU -> %s", hex);
}

void LogAnswer(bool secret, const unsigned char* data, unsigned long len, unsigned long sw)
{
    char hex[2 * kMaxAnswerData + 1];
    hex[0] = '\0';
    if (!secret)
        AscToHex(hex, const_cast<unsigned char*>(data), static_cast<int>(len));
    char swText[16];
    std::snprintf(swText, sizeof(swText), "%04lX", sw & 0xFFFF);
    if (secret)
        LogA(kTag, 0, 0, "APDU <- (%lu bytes)%s", len, swText);
    else
        LogA(kTag, 0, 0, "APDU <- %s%s", hex, swText);
}
