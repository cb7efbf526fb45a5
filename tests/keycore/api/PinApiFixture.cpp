/*
 * Scripts the PIN and initialisation slots of a simulated key and opens that key for the tests.
 * Each scripted slot adds a text line to the shared call list, then answers from the PINs, tries
 * and fixed answers kept beside it; the tries query, sent as a card command, is answered from the
 * same state. SetUp resets the script and installs the hooks, and Open has to follow before the
 * helpers that use hDev. TearDown searches the log for PINs, then takes the hooks out again.
 */
#include "tests/keycore/api/PinApiFixture.h"

#include "tests/keycore/pin/InProcessUi.h"

#include "common/kqkapi_fun.h"
#include "keycore/device/PinCachePolicy.h"
#include "keycore/pin/ProtectedPIN.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace kctest {

const char kUserPin[] = "135790";
const char kSoPin[] = "97531864";
const char kNewPin[] = "246801";
const char kWrongPin[] = "864209";
const char kShortPin[] = "Qw3rt";
const char kShowInfo[] = "DisplayKey.gif|300|300|";

namespace {

// Global because the slots are plain function pointers and cannot carry a context.
ScriptedKey g_key;
kqtest::PinDialogUser* g_user = nullptr;

std::string Plain(CProtectedPIN* pin)
{
    // Keeps a missing PIN apart from an empty one in the call list.
    if (pin == nullptr)
        return "(none)";
    std::string s;
    for (unsigned long i = 0; i < pin->GetLength(); ++i)
        s += static_cast<char>((*pin)[i]);
    return s;
}

/// A PIN check as the key does it: a right PIN restores the role's tries.
unsigned long Check(unsigned char role, const std::string& pin)
{
    unsigned long& tries = role == 2 ? g_key.userTries : g_key.soTries;
    if (tries == 0)
        return 0x6983;
    if (pin == (role == 2 ? g_key.userPin : g_key.soPin)) {
        tries = role == 2 ? 6 : 8;
        return 0x9000;
    }
    // A wrong user PIN with 6 tries left leaves 5 and answers 0x63C5. The last try answers 0x63C0,
    // and from then on even the right PIN gets 0x6983.
    --tries;
    return 0x63C0 | tries;
}

unsigned long KeyVerify(long, unsigned char role, CProtectedPIN* pin)
{
    g_key.calls.push_back("verify " + std::to_string(role) + " " + Plain(pin));
    return Check(role, Plain(pin));
}

unsigned long KeyChange(long, unsigned char role, CProtectedPIN* oldPin, CProtectedPIN* newPin)
{
    g_key.calls.push_back("change " + std::to_string(role) + " " + Plain(oldPin) + " " +
                          Plain(newPin));
    // Without an old PIN the change goes through unchecked. With one it follows the rules of a
    // verification, so a wrong old PIN costs a try.
    const unsigned long sw = oldPin == nullptr ? 0x9000 : Check(role, Plain(oldPin));
    if (sw == 0x9000)
        (role == 2 ? g_key.userPin : g_key.soPin) = Plain(newPin);
    return sw;
}

// Records and answers only: no PIN or try count changes, whatever unlockAnswer says.
unsigned long KeyUnlock(long, unsigned char role, unsigned char by, CProtectedPIN* soPin,
                        CProtectedPIN* newPin)
{
    g_key.calls.push_back("unlock " + std::to_string(role) + " " + std::to_string(by) + " " +
                          Plain(soPin) + " " + Plain(newPin));
    return g_key.unlockAnswer;
}

unsigned long KeyPinStatus(long, unsigned char role, unsigned char* status)
{
    g_key.calls.push_back("status " + std::to_string(role));
    if (g_key.statusAnswer != 0x9000)
        return g_key.statusAnswer;
    status[0] = 0;
    status[1] = g_key.defaultChanged ? 1 : 0;
    return 0x9000;
}

unsigned long KeyInitADF(long, const char* label, unsigned char keyId, const unsigned char* userPin,
                         unsigned long userLen, unsigned char userTries, const unsigned char* soPin,
                         unsigned long soLen, unsigned char soTries)
{
    const auto text = [](const unsigned char* p, unsigned long n) {
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : "(none)";
    };
    g_key.calls.push_back("init " + std::string(label != nullptr ? label : "(none)") + "|" +
                          std::to_string(keyId) + "|" + text(userPin, userLen) + "|" +
                          std::to_string(userTries) + "|" + text(soPin, soLen) + "|" +
                          std::to_string(soTries));
    // Lets a test tell whether a dialog came before or after the initialisation.
    g_key.shownAtInit = g_user->shown().size();
    return g_key.initAnswer;
}

PFN_KQK_BeginTransaction g_serviceBegin = nullptr;
int g_transactionsBegun = 0;

unsigned long CountingBegin(unsigned long hToken)
{
    ++g_transactionsBegun;
    return g_serviceBegin(hToken);
}

std::string InitialisedKey(const std::string& extra)
{
    std::ifstream in(KC_V34_KEY_SETTINGS);
    std::stringstream text;
    text << in.rdbuf();
    // The settings file must end in a line break, or the serial entry would run into its last
    // line.
    return text.str() +
           "serial = SIM0000000000001\n"
           "atr_answer = 3B 9F 95 81 31 FE 9F 00 65 46 53 05 30 06 71 DF\n" +
           extra;
}

} // namespace

ScriptedKey& Key()
{
    return g_key;
}

void PinApiTest::SetUp()
{
    DeviceLayerTest::SetUp();
    g_key = ScriptedKey{};
    g_user = &user;
    DevRefFunctionTable& row = g_ExternDevRefFunction[0];
    row.SCardVerifyPIN = KeyVerify;
    row.SCardChangePIN = KeyChange;
    row.SCardUnlockPIN = KeyUnlock;
    row.SCardGetPINStatus = KeyPinStatus;
    row.SCardInitADF = KeyInitADF;
    BindInProcessUi(&user);
    g_transactionsBegun = 0;
    // The service's function is saved before it is replaced, and TearDown puts it back; otherwise
    // CountingBegin would end up calling itself.
    g_serviceBegin = KQK_BeginTransaction;
    KQK_BeginTransaction = CountingBegin;
    // The tries query, from the script.
    service.intercept = [](const Bytes& cmd, Bytes& answer) {
        if (cmd.size() >= 4 && cmd[0] == 0x00 && cmd[1] == 0x20 && cmd[2] == 0x80) {
            // With 6 user tries left this answers 63 C6. Asking does not go through Check, so it
            // costs no try.
            const unsigned long sw = g_key.triesAnswer != 0
                                         ? g_key.triesAnswer
                                         : 0x63C0 | (cmd[3] == 2 ? g_key.userTries
                                                                 : g_key.soTries);
            answer = {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
            return true;
        }
        return false;
    };
}

void PinApiTest::TearDown()
{
    for (const std::string& line : LoggedLines()) {
        for (const std::string pin : {kUserPin, kSoPin, kNewPin, kWrongPin, kShortPin}) {
            EXPECT_EQ(line.find(pin), std::string::npos) << line;
            // The hex form is searched too: 135790 would appear as 313335373930.
            EXPECT_EQ(line.find(toHex(Bytes(pin.begin(), pin.end()))), std::string::npos) << line;
        }
    }
    EXPECT_EQ(user.violations(), Shown{}) << "requests the UI server would refuse";
    KQK_BeginTransaction = g_serviceBegin;
    UnbindUi();
    g_user = nullptr;
    service.intercept = nullptr;
    if (hDev != 0)
        NDClose(hDev);
    DeviceLayerTest::TearDown();
}

void PinApiTest::Open(const std::string& extra)
{
    // A test may open a key again; the earlier handle is closed first.
    if (hDev != 0)
        NDClose(hDev);
    keyId = service.addKey("KQTokenServerV5 USB CD-ROM 00 00", InitialisedKey(extra));
    service.card(keyId).setDerivation(SharedDerivation());
    ASSERT_EQ(NDOpen(hContext, keyId, &hDev), 0UL);
    ASSERT_EQ(SCardSelectFile(hDev, 0x3F12, nullptr), 0x9000UL);
    // slot() treats the handle as a pointer to the slot record, so these lines replace what
    // opening put there.
    slot()->config.dwMinPinLen = 6;
    slot()->config.dwMaxPinLen = 16;
    slot()->config.dwUIFlag = 1;
    slot()->config.dwPinCacheMode = 2;
    std::strcpy(slot()->szShowInfo, kShowInfo);
    TakeSent();
    LoggedLines().clear();
    // Counting starts again here, so transactionsBegun counts from the latest Open.
    g_transactionsBegun = 0;
}

Bytes PinApiTest::FileBytes(unsigned long fid, unsigned long offset, unsigned long len)
{
    Bytes data(len);
    EXPECT_EQ(SCardReadBin(hDev, fid, offset, data.data(), &len), 0x9000UL);
    data.resize(len);
    // Also drops commands sent before this call, so a test must first collect those it wants to
    // check.
    TakeSent();
    return data;
}

uint32_t PinApiTest::Flags()
{
    const Bytes w = FileBytes(0x40, 104, 4);
    // The word is stored low byte first: bytes 01 02 00 00 give 0x201. The top byte is widened
    // before the shift, since 0x80 or more would not fit a signed int.
    return w.size() != 4 ? 0 : w[0] | w[1] << 8 | w[2] << 16 | static_cast<uint32_t>(w[3]) << 24;
}

void PinApiTest::SetFlags(uint32_t flags)
{
    unsigned char w[4] = {static_cast<unsigned char>(flags), static_cast<unsigned char>(flags >> 8),
                          static_cast<unsigned char>(flags >> 16),
                          static_cast<unsigned char>(flags >> 24)};
    ASSERT_EQ(SCardUpdateBin(hDev, 0x40, 104, w, 4), 0x9000UL);
    TakeSent();
}

std::string PinApiTest::CachedPin()
{
    CProtectedPIN pin;
    // A failed query and an empty cached PIN both come back as an empty string.
    if (NDGetPINCache(hDev, &pin) != 0)
        return "";
    return Plain(&pin);
}

void PinApiTest::CachePin(const std::string& text)
{
    CProtectedPIN pin;
    for (char c : text)
        pin.AddChar(static_cast<unsigned char>(c));
    ASSERT_EQ(NDSetPINCache(hDev, &pin), 0UL);
}

Shown PinApiTest::LinesStartingWith(const std::string& prefix) const
{
    Shown out;
    for (const std::string& line : LoggedLines()) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    }
    return out;
}

int PinApiTest::transactionsBegun() const
{
    return g_transactionsBegun;
}

} // namespace kctest
