// Registration, the two probes and the per-device settings, driven in-process
// with handles the tests fill.
#include "regkeycore_v34/ModuleExports.h"
#include "regkeycore_v34/ModuleState.h"
#include "tests/regkeycore_v34/FakeKeyCore.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using v34test::FakeSlot;

// The reader name that gets past both probes, because it holds "USB CD-ROM" with the hyphen. Tests
// that go on to check settings need such a name, since a refused reader gets none written.
constexpr char kReader[] = "KQTokenServerV5 USB CD-ROM 00 00";

/// Sets g_pConfig for one test and puts back what was there.
class ConfigScope
{
public:
    // The pointer is stored, not the struct, so the KQConfig must outlive the scope. Declaring the
    // config before the scope ensures this, as locals are destroyed in reverse order.
    explicit ConfigScope(KQConfig* config) : m_saved(g_pConfig) { g_pConfig = config; }
    // Runs on an early return from a failed ASSERT as well, so one failing test cannot leave
    // g_pConfig pointing at a dead local.
    ~ConfigScope() { g_pConfig = m_saved; }

private:
    KQConfig* m_saved;
};

KQConfig testConfig()
{
    // Value-initialised so that the fields not set below are zero, which gives the later
    // whole-struct comparison defined contents.
    KQConfig config{};
    std::strcpy(config.szName, "KQ USBKey Provider");
    config.dwMinPinLen = 6;
    config.dwMaxPinLen = 16;
    config.dwContainerCount = 6;
    return config;
}

TEST(DevEnumFilter, WritesTheModuleItem)
{
    char filter[kDevNameFilterCapacity] = {};
    __ProbeDevEnumFilter(filter);
    EXPECT_STREQ("KQK_VMK:USB CD-ROM", filter);
    __ProbeDevEnumFilter(nullptr); // nothing happens
}

TEST(Probes, AcceptOnlyReadersNamedUsbCdRom)
{
    struct Case {
        const char* reader;
        unsigned long accepted;
    };
    const Case cases[] = {
        {kReader, 1},
        {"kqtokenserverv5 usb cd-rom 01 00", 1}, // compared in upper case
        {"KQTokenServerV5 USB CDROM 00 00", 0},
        {"Other Reader 00 00", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        FakeSlot slot(c.reader, "KQKMPV3");
        // Must run before __ProbeDevRef: the PIN length is still 0 at this point, so a write by
        // the container probe would show.
        EXPECT_EQ(c.accepted, __ProbeContainer(slot.handle()));
        // The container probe writes no settings.
        EXPECT_EQ(0u, slot.info.ullDefaultPINLen);
        EXPECT_EQ(c.accepted, __ProbeDevRef(slot.handle()));
        // 6 is the length of the default PIN "123456". A refused reader keeps 0, so refusal also
        // means no settings were written.
        EXPECT_EQ(c.accepted ? 6u : 0u, slot.info.ullDefaultPINLen);
        // The reader name itself is left as it was.
        EXPECT_STREQ(c.reader, slot.info.szDevName);
    }
}

TEST(Probes, RefuseWhatIsNoDeviceHandle)
{
    FakeSlot slot(kReader, "KQKMPV3");
    // Clearing magic turns a real slot address into something the handle check must refuse, next
    // to the plain bad values 0 and -1.
    slot.info.magic = 0;
    for (long hDev : {0L, -1L, slot.handle()}) {
        EXPECT_EQ(0u, __ProbeDevRef(hDev));
        EXPECT_EQ(0u, __ProbeContainer(hDev));
        // The result conventions differ: the probes answer 0 for a refusal, while SetConfigIni
        // answers the error code 7. A caller cannot use one check for both.
        EXPECT_EQ(7u, SetConfigIni(hDev));
    }
}

TEST(SetConfigIni, SettingsFollowTheModelString)
{
    struct Case {
        const char* model;
        const char* showInfo;
        uint8_t displayKey;
        int16_t bigChunk; // also the key-file layout flag
    };
    // The picture and the chunk flag are decided separately. "KQKMPV3" alone sets the flag but
    // shows no picture, "Q09N09" alone does the reverse, and "KQKMPV3Q09N09" gets both without a
    // separator. The lower-case row shows that the model, too, is matched without regard to case.
    const Case cases[] = {
        // The first picture marker wins, whatever else the model holds.
        {"VORAX KQKMPV3 Q09N09", "0=DisplayKey.gif|1=300|2=300|", 1, 1},
        {"kqorvv3-q09n09", "0=DisplayKeyBLE.gif|1=300|2=300|", 1, 0},
        {"KQKMPV3Q09N09", "0=DisplayKeyR61.gif|1=300|2=300|", 1, 1},
        {"KQKMPV4 Q09N09", "0=DisplayKeyT57.gif|1=300|2=300|", 1, 1},
        {"KQKMPV5 Q09N09", "0=DisplayKeyBLE.gif|1=300|2=300|", 1, 1},
        {"Q09N09", "0=DisplayKey.gif|1=300|2=300|", 1, 0},
        {"KQKMPV3", "", 0, 1},
        {"V34 PLAIN", "", 0, 0},
    };
    KQConfig config = testConfig();
    ConfigScope scope(&config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // A new slot for each row, so no setting can carry over from the model before.
        FakeSlot slot(kReader, c.model);
        ASSERT_EQ(1u, __ProbeDevRef(slot.handle()));
        const _SlotInfo& s = slot.info;
        EXPECT_STREQ(c.showInfo, s.szShowInfo);
        EXPECT_EQ(c.displayKey, s.bDisplayKey);
        // One display decision drives four confirmations and the threshold: with a picture they
        // are 1 and 2, without one all are 0. Key generation stays unconfirmed in both cases.
        EXPECT_EQ(c.displayKey, s.sVerifyConfirm);
        EXPECT_EQ(c.displayKey, s.sChangeConfirm);
        EXPECT_EQ(c.displayKey, s.sUnlockConfirm);
        EXPECT_EQ(c.displayKey, s.sInitConfirm);
        EXPECT_EQ(c.displayKey ? 2u : 0u, s.ullConfirmThreshold);
        EXPECT_EQ(0, s.sGenKeyConfirm);
        EXPECT_EQ(0, s.sFIPSCapable);
        EXPECT_EQ(c.bigChunk, s.sBigChunk);
        EXPECT_EQ(c.bigChunk, s.sKeyFileLayout);
        // Comes from no field that testConfig sets, yet it is written only when a configuration is
        // present; with g_pConfig null it stays empty.
        EXPECT_STREQ("V3", s.szCOSVersion);
        EXPECT_STREQ("KQ USBKey Provider", s.szProviderName);
        // The slot holds its own full copy of the configuration, not a pointer to it.
        EXPECT_EQ(0, std::memcmp(&config, &s.config, sizeof config));
        EXPECT_EQ(0, std::memcmp("123456", s.bDefaultPIN, 6));
        EXPECT_EQ(0, s.bDefaultPIN[6]);
        EXPECT_EQ(6u, s.ullDefaultPINLen);
    }
}

TEST(SetConfigIni, SecondProbeStartsAfresh)
{
    KQConfig config = testConfig();
    ConfigScope scope(&config);
    FakeSlot slot(kReader, "KQKMPV3 Q09N09");
    ASSERT_EQ(1u, __ProbeDevRef(slot.handle()));
    // PushShowInfomation appends, so a probe that did not start from empty text would leave the
    // three items in szShowInfo twice.
    ASSERT_EQ(1u, __ProbeDevRef(slot.handle()));
    EXPECT_STREQ("0=DisplayKeyR61.gif|1=300|2=300|", slot.info.szShowInfo);

    // Whatever an earlier probe or anyone else left in the settings run goes.
    slot.info.sFIPSCapable = 1;
    // Fills the whole field, so the zero expected at index 6 shows that the probe clears the bytes
    // after the PIN and does not merely overwrite the first six.
    std::memset(slot.info.bDefaultPIN, 'x', sizeof slot.info.bDefaultPIN);
    // The model is input to the probe and is read again each time, so losing its markers must take
    // the picture, the threshold and the chunk flag back to 0.
    std::strcpy(slot.info.szModel, "PLAIN");
    ASSERT_EQ(1u, __ProbeDevRef(slot.handle()));
    EXPECT_STREQ("", slot.info.szShowInfo);
    EXPECT_EQ(0, slot.info.bDisplayKey);
    EXPECT_EQ(0u, slot.info.ullConfirmThreshold);
    EXPECT_EQ(0, slot.info.sFIPSCapable);
    EXPECT_EQ(0, slot.info.bDefaultPIN[6]);
    EXPECT_EQ(0, slot.info.sBigChunk);
}

TEST(SetConfigIni, WithoutConfigurationOnlyTheDefaultPin)
{
    ConfigScope scope(nullptr);
    FakeSlot slot(kReader, "KQKMPV3");
    // A missing configuration is no reason to refuse the device: the probe still accepts it and
    // leaves the copied fields empty.
    ASSERT_EQ(1u, __ProbeDevRef(slot.handle()));
    EXPECT_STREQ("", slot.info.szCOSVersion);
    EXPECT_STREQ("", slot.info.szProviderName);
    EXPECT_EQ(0u, slot.info.config.dwMaxPinLen);
    EXPECT_EQ(0, std::memcmp("123456", slot.info.bDefaultPIN, 6));
    EXPECT_EQ(6u, slot.info.ullDefaultPINLen);
    // The chunk flag depends on the model string alone, so it is set even without a configuration.
    EXPECT_EQ(1, slot.info.sBigChunk);
}

TEST(SetConfigIni, FullLengthModelAndProviderNameStayBounded)
{
    KQConfig config = testConfig();
    std::memset(config.szName, 'P', sizeof config.szName); // no terminator
    ConfigScope scope(&config);
    FakeSlot slot(kReader, "");
    // With no terminator, the search for markers has to stop at the field size instead of running
    // on into the next member.
    std::memset(slot.info.szModel, 'Q', sizeof slot.info.szModel); // no terminator
    ASSERT_EQ(1u, __ProbeDevRef(slot.handle()));
    // The destination sets the limit: the copy is cut to one byte less than szProviderName, and
    // the last byte holds the terminator.
    EXPECT_EQ(std::string(sizeof slot.info.szProviderName - 1, 'P'), slot.info.szProviderName);
}

TEST(PushShowInfomation, AppendsItemsAndRefusesWhatDoesNotFit)
{
    FakeSlot slot(kReader, "");
    EXPECT_EQ(0u, PushShowInfomation(slot.handle(), 0, "a.gif"));
    // An empty value is a valid item and gives "12=|", whereas a null value is refused with 7.
    EXPECT_EQ(0u, PushShowInfomation(slot.handle(), 12, ""));
    EXPECT_STREQ("0=a.gif|12=|", slot.info.szShowInfo);
    EXPECT_EQ(7u, PushShowInfomation(slot.handle(), 1, nullptr));

    // Here used is 12: 8 characters for "0=a.gif|" and 4 for "12=|". The 4 taken off below are
    // '3', '=', '|' and the terminator, so the longest value that fits brings the text to exactly
    // kSlotShowInfoSize - 1.
    const size_t used = std::strlen(slot.info.szShowInfo);
    // "3=" + value + "|" must leave room for the terminator.
    const std::string fits(kSlotShowInfoSize - used - 4, 'v');
    const std::string tooLong = fits + "v";
    // The oversized item goes first, while there is still room for the other. A refusal must leave
    // the text untouched, with no partial item.
    EXPECT_EQ(7u, PushShowInfomation(slot.handle(), 3, tooLong.c_str()));
    EXPECT_STREQ("0=a.gif|12=|", slot.info.szShowInfo);
    EXPECT_EQ(0u, PushShowInfomation(slot.handle(), 3, fits.c_str()));
    EXPECT_EQ(kSlotShowInfoSize - 1, std::strlen(slot.info.szShowInfo));
    // The text is full now, so even an item with an empty value is refused.
    EXPECT_EQ(7u, PushShowInfomation(slot.handle(), 4, ""));
}

TEST(ModuleSettings, DefaultUserPinFromTheSettingsText)
{
    struct Case {
        const char* text;
        const char* pin;
        kq::v34::SettingsStatus status;
    };
    using kq::v34::SettingsStatus;
    // A user PIN is exactly six digits. Five, seven or a letter among them leave the default in
    // place and report BadUserPin. Keys match in any case, surrounding blanks and a carriage
    // return are dropped, and unknown keys or lines without '=' are no error.
    const Case cases[] = {
        {"", "123456", SettingsStatus::Read},
        {"[regkeycore_v34]\nDefaultUserPIN = 654321\n", "654321", SettingsStatus::Read},
        {"; c\n  defaultuserpin=000000\r\n", "000000", SettingsStatus::Read},
        {"DefaultUserPIN = 12345\n", "123456", SettingsStatus::BadUserPin},
        {"DefaultUserPIN = 1234567\n", "123456", SettingsStatus::BadUserPin},
        {"DefaultUserPIN = 12a456\n", "123456", SettingsStatus::BadUserPin},
        {"Other = 1\nno equals sign\n", "123456", SettingsStatus::Read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kq::v34::ModuleSettings settings;
        EXPECT_EQ(c.status, kq::v34::parseModuleSettings(c.text, settings));
        // Compares six bytes and does not rely on a terminator after the PIN.
        EXPECT_EQ(0, std::memcmp(c.pin, settings.defaultUserPin.data(), 6));
    }
}

TEST(ModuleSettings, DefaultSoPinAndManufacturerFromTheSettingsText)
{
    struct Case {
        const char* text;
        const char* soPin;
        const char* manufacturer;
        kq::v34::SettingsStatus status;
    };
    using kq::v34::SettingsStatus;
    // These strings are declared before the table because its rows keep only their c_str()
    // pointers.
    const std::string maker32(32, 'M');
    const std::string maker33 = "Manufacturer = " + maker32 + "M\n";
    const std::string set32 = "Manufacturer = " + maker32 + "\n";
    // An SO PIN has eight characters and may hold letters and signs such as '#', but no blank:
    // "1234 678" has the right length and is still refused. A manufacturer has 1 to 32 characters;
    // 33 are refused, not cut.
    const Case cases[] = {
        {"", "12345678", "KQ Security", SettingsStatus::Read},
        {"DefaultSOPIN = Ab#45678\nManufacturer = Some Maker Ltd.\n", "Ab#45678",
         "Some Maker Ltd.", SettingsStatus::Read},
        {set32.c_str(), "12345678", maker32.c_str(), SettingsStatus::Read},
        {"DefaultSOPIN = 1234567\n", "12345678", "KQ Security", SettingsStatus::BadSoPin},
        {"DefaultSOPIN = 1234 678\n", "12345678", "KQ Security", SettingsStatus::BadSoPin},
        {maker33.c_str(), "12345678", "KQ Security", SettingsStatus::BadManufacturer},
        {"Manufacturer =\n", "12345678", "KQ Security", SettingsStatus::BadManufacturer},
        // Every valid value is taken; the first malformed one is reported.
        {"DefaultUserPIN = 1\nDefaultSOPIN = x\nManufacturer = Maker\n", "12345678", "Maker",
         SettingsStatus::BadUserPin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kq::v34::ModuleSettings settings;
        EXPECT_EQ(c.status, kq::v34::parseModuleSettings(c.text, settings));
        EXPECT_EQ(0, std::memcmp(c.soPin, settings.defaultSoPin.data(), 8));
        // Reads up to a terminator, so the manufacturer array needs room for one even after 32
        // characters.
        EXPECT_STREQ(c.manufacturer, settings.manufacturer.data());
    }
}

TEST(TextHelpers, StruprAndHexToAsc)
{
    // A writable array, because strupr changes the text in place and returns the same pointer.
    char text[] = "ab\xE4z-09AZ";
    EXPECT_EQ(text, strupr(text));
    EXPECT_STREQ("AB\xE4Z-09AZ", text); // bytes from 0x80 stay
    EXPECT_EQ(nullptr, strupr(nullptr));

    unsigned char out[8] = {};
    // Two digits make one byte and the result is the number of bytes written, so 14 digits give 7.
    EXPECT_EQ(7, HexToAsc(out, "20261217235959", 14)); // a time stamp packed as BCD
    EXPECT_EQ(kqtest::fromHex("20 26 12 17 23 59 59"), v34test::Bytes(out, out + 7));
    // Five characters make two whole pairs, "aB" and "f0". The 'x' is left over and never
    // converted, so it causes no error.
    EXPECT_EQ(2, HexToAsc(out, "aBf0x", 5)); // lower case read as letters; odd digit left
    EXPECT_EQ(0xAB, out[0]);
    EXPECT_EQ(0xF0, out[1]);
    EXPECT_EQ(0, HexToAsc(nullptr, "00", 2));
}

} // namespace
