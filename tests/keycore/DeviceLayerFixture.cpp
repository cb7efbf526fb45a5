#include "tests/keycore/DeviceLayerFixture.h"

#include "common/algfun.h"
#include "common/loglibfun.h"
#include "keycore/card/KeyDerivationAccess.h"
#include "keysim/AlgorithmStandIn.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kctest {

namespace {

// The log of the token manager, with the record conversions it uses turned
// into plain ones ("%B" takes a pointer and an int length, "%v" a pointer to
// unsigned longs and an int count).
void CaptureLog(const char* tag, int, int, const char* format, ...)
{
    std::string text;
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        ++p;
        char spec[8] = "%";
        size_t n = 1;
        // Each l goes into spec, so "%lx" ends with n = 3 and "%x" with n = 2; the x and u cases
        // tell the argument's type from that.
        while (*p == 'l' && n < 4)
            spec[n++] = *p++;
        spec[n++] = *p;
        char buf[64];
        switch (*p) {
        case 'B': {
            auto* data = va_arg(args, const unsigned char*);
            const int len = va_arg(args, int);
            // Pointer and length are both taken before this check, so a null pointer adds no text,
            // yet the arguments after it still line up.
            for (int i = 0; data != nullptr && i < len; ++i) {
                std::snprintf(buf, sizeof(buf), "%02X", data[i]);
                text += buf;
            }
            break;
        }
        case 'v': {
            auto* values = va_arg(args, const unsigned long*);
            const int count = va_arg(args, int);
            for (int i = 0; values != nullptr && i < count; ++i) {
                std::snprintf(buf, sizeof(buf), i == 0 ? "0x%lx" : ",0x%lx", values[i]);
                text += buf;
            }
            break;
        }
        case 's': text += va_arg(args, const char*); break;
        case 'd': std::snprintf(buf, sizeof(buf), "%d", va_arg(args, int)); text += buf; break;
        case 'x':
        case 'u':
            if (n > 2)
                std::snprintf(buf, sizeof(buf), spec, va_arg(args, unsigned long));
            else
                std::snprintf(buf, sizeof(buf), spec, va_arg(args, unsigned));
            text += buf;
            break;
        default: text += '?'; break;
        }
    }
    va_end(args);
    LoggedLines().push_back(std::string(tag) + "|" + text);
}

unsigned long ProbeDev(long)
{
    return Module().acceptDevice ? 1 : 0;
}

unsigned long LineInit(long)
{
    return 0;
}

// EXTERNAL AUTHENTICATE as the v3.4 module runs it: an 8-byte challenge
// enciphered with two-key triple DES under the authentication key.
unsigned long ExternAuth(long hDev, unsigned char* key)
{
    // Counted before the challenge is asked for, so attempts that fail count too. The key must
    // hold at least 16 bytes.
    Module().externAuthCalls++;
    Module().lastAuthKey.assign(key, key + 16);
    unsigned char challenge[8] = {};
    unsigned long sw = SCardGetChallenge(hDev, sizeof(challenge), challenge);
    if (sw != 0x9000)
        return sw;
    // Five header bytes, the last being the data length 8, then room for the 8 enciphered bytes
    // written at cmd + 5: 13 in all.
    unsigned char cmd[13] = {0x00, 0x82, 0x00, 0x00, 0x08};
    if (keysim::standInEncrypt(201, 1, key, 16, 0, nullptr, challenge, 8, cmd + 5) == 0)
        return 6;
    unsigned char answer[16];
    unsigned long len = 0;
    return NDTransmit(hDev, cmd, sizeof(cmd), answer, &len);
}

unsigned long ProbeContainer(long)
{
    return Module().acceptDevice ? 1 : 0;
}

unsigned long SelectFile(long hDev, unsigned long fid, unsigned long*)
{
    unsigned char cmd[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<unsigned char>(fid >> 8),
                            static_cast<unsigned char>(fid)};
    unsigned char answer[256];
    unsigned long len = 0;
    return NDTransmit(hDev, cmd, sizeof(cmd), answer, &len);
}

} // namespace

std::shared_ptr<const kq::KeyDerivation> SharedDerivation()
{
    // Loaded once, at the first call, and shared from then on. A failed load is reported against
    // the test running at that moment, and the object is still returned.
    static std::shared_ptr<const kq::KeyDerivation> derivation = [] {
        auto d = std::make_shared<kq::KeyDerivation>(keysim::standInEncrypt, keysim::standInHash);
        std::string error;
        if (!d->loadFile(KC_DERIVATION_FILE, error))
            ADD_FAILURE() << error;
        return d;
    }();
    return derivation;
}

std::vector<std::string>& LoggedLines()
{
    static std::vector<std::string> lines;
    return lines;
}

void CaptureTokenManagerLog()
{
    LoggedLines().clear();
    LogA = CaptureLog;
}

ModuleBehaviour& Module()
{
    static ModuleBehaviour behaviour;
    return behaviour;
}

void DeviceLayerTest::SetUp()
{
    // The behaviour object outlives each test, so its counter and switch go back to their defaults
    // here.
    Module() = ModuleBehaviour{};
    CaptureTokenManagerLog();

    DevRefFunctionTable dev{};
    dev.ProbeDevRef = ProbeDev;
    dev.LineProtect_Init = LineInit;
    dev.SCardExternAuth = ExternAuth;
    g_ExternDevRefFunction[0] = dev;
    ContainerFunctionTable con{};
    con.ProbeContainer = ProbeContainer;
    con.SCardSelectFile = SelectFile;
    g_ExternContainerFunction[0] = con;
    // The counts go up once the rows are in place; TearDown drops them before it empties the rows.
    g_nDevRefRegCount = 1;
    g_nContainerRegCount = 1;

    KQA_Encrypt = keysim::standInEncrypt;
    KQA_Hash = keysim::standInHash;
    // A fatal failure here skips the test body, but gtest still runs TearDown, which resets the
    // globals.
    ASSERT_TRUE(LoadTokenKeyDerivation(KC_DERIVATION_FILE));
    ASSERT_EQ(NDEstablishContext(&hContext), 0UL);
}

void DeviceLayerTest::TearDown()
{
    g_nDevRefRegCount = 0;
    g_nContainerRegCount = 0;
    g_ExternDevRefFunction[0] = DevRefFunctionTable{};
    g_ExternContainerFunction[0] = ContainerFunctionTable{};
    LogA = LogADoNothing;
    KQA_Encrypt = nullptr;
    KQA_Hash = nullptr;
}

long DeviceLayerTest::OpenKey(const std::string& model, const std::string& extra)
{
    keyId = service.addKey("KQTokenServerV5 USB CD-ROM 00 00", KeySettings(model, extra));
    service.card(keyId).setDerivation(SharedDerivation());
    long hDev = 0;
    EXPECT_EQ(NDOpen(hContext, keyId, &hDev), 0UL);
    // Drops the commands of the open itself, so TakeSent starts with the test's own.
    service.sent.clear();
    return hDev;
}

std::vector<std::string> DeviceLayerTest::TakeSent()
{
    std::vector<std::string> out;
    for (const SentApdu& apdu : service.sent)
        out.push_back(toHex(apdu.command));
    service.sent.clear();
    return out;
}

} // namespace kctest
