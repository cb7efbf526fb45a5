// The token manager compiled in with the built v3.4 card-type module loaded
// from the staged library directory: the module's probe decides the chunk
// size, and its external authentication opens the protected files of a
// simulated initialised key.
#include "tests/keycore/DeviceLayerFixture.h"

#include "common/algfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/card/KeyDerivationAccess.h"
#include "keysim/AlgorithmStandIn.h"
#include "tests/support/StagedTree.h"

#include <fstream>
#include <sstream>

namespace kctest {
namespace {

std::string InitialisedKey(const std::string& model)
{
    std::ifstream in(KC_V34_KEY_SETTINGS);
    std::stringstream text;
    text << in.rdbuf();
    std::string settings = text.str();
    // Settings that cannot be read leave the text empty; find then returns npos and replace throws
    // std::out_of_range, so the test fails before any key is added.
    const size_t at = settings.find("model = ");
    settings.replace(at, settings.find('\n', at) - at, "model = " + model);
    return settings + "serial = SIM0000000000007\n"
                      "atr_answer = 3B 9F 95 81 31 FE 9F 00 65 46 53 05 30 06 71 DF\n";
}

std::string Pattern(size_t size)
{
    Bytes bytes(size);
    // The bytes run 01, 0E, 1B and so on and repeat only after 256, so a chunk taken 224 bytes off
    // its place shows: offset 224 holds 61, not 01.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    return toHex(bytes);
}

// The module stays loaded for the whole program, as in the token manager.
class ModuleEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        KQA_Encrypt = keysim::standInEncrypt;
        KQA_Hash = keysim::standInHash;
        std::string dir = kqtest::StagedTree::libDir();
        // A fatal failure in an environment's SetUp keeps gtest from running the tests.
        ASSERT_EQ(Reg_Load(0, dir.data()), 0UL);
        ASSERT_EQ(g_nDevRefRegCount, 1U) << "the v3.4 module alone";
    }
    void TearDown() override { Reg_Unload(); }
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS. gtest owns and deletes the
// object, so nothing may delete it through this pointer.
auto* const moduleEnvironment = ::testing::AddGlobalTestEnvironment(new ModuleEnvironment);

// Works on the row that ModuleEnvironment loaded, unlike DeviceLayerTest, which fills in its own.
// Each test gets a new service and context; the algorithm hooks come from the environment and stay
// set between tests.
class ModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(LoadTokenKeyDerivation(KC_DERIVATION_FILE));
        ASSERT_EQ(NDEstablishContext(&hContext), 0UL);
    }

    long Open(const std::string& model)
    {
        // Both files lie under 3F12, which the tests select before reading. Their sizes fall on
        // either side of the 2048-byte chunk expected of the KQKMPV3 V3.4 model, so one fits in a
        // single command and the other does not.
        const std::string extra = "ef = 3F00/3F12/0A01 size=500 data=" + Pattern(500) + "\n" +
                                  "ef = 3F00/3F12/0A02 size=3000 data=" + Pattern(3000) + "\n";
        keyId = service.addKey("KQTokenServerV5 USB CD-ROM (SIM0007) 00 00",
                               InitialisedKey(model) + extra);
        service.card(keyId).setDerivation(SharedDerivation());
        long hDev = 0;
        EXPECT_EQ(NDOpen(hContext, keyId, &hDev), 0UL);
        service.sent.clear();
        return hDev;
    }

    // Le of each READ BINARY sent since the last call.
    std::vector<std::string> ReadLengths()
    {
        // From offset 4 to its end a READ BINARY holds just its Le: one byte such as E0, or three
        // such as 00 01 F4 for 500. The INS byte is compared as sent, so this suits models with a
        // clear line only.
        std::vector<std::string> out;
        for (const SentApdu& apdu : service.sent)
            if (apdu.command[1] == 0xB0)
                out.push_back(toHex(Bytes(apdu.command.begin() + 4, apdu.command.end())));
        service.sent.clear();
        return out;
    }

    SimService service;
    unsigned long hContext = 0;
    unsigned long keyId = 0;
};

TEST_F(ModuleTest, TheModelDecidesTheChunkSize)
{
    // The reads have to add up to the file: 500 is one read on the first model and 224 + 224 + 52
    // on the second; 3000 is 2048 + 952, or 13 times 224 plus 88.
    const struct {
        const char* model;
        std::vector<std::string> reads500;
        std::vector<std::string> reads3000;
    } cases[] = {
        {"KQKMPV3 V3.4 USB Key", {"0001F4"}, {"000800", "0003B8"}},
        {"KQK V3.4 USB Key", {"E0", "E0", "34"},
         {"E0", "E0", "E0", "E0", "E0", "E0", "E0", "E0", "E0", "E0", "E0", "E0", "E0", "58"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const long hDev = Open(c.model);
        ASSERT_NE(hDev, 0);
        ASSERT_EQ(SCardSelectFile(hDev, 0x3F12, nullptr), 0x9000UL);
        Bytes data(3000);
        unsigned long len = 500;
        service.sent.clear();
        ASSERT_EQ(SCardReadBin(hDev, 0x0A01, 0, data.data(), &len), 0x9000UL);
        EXPECT_EQ(toHex(Bytes(data.begin(), data.begin() + 500)), Pattern(500));
        auto lengths = ReadLengths();
        EXPECT_EQ(lengths, c.reads500);
        // The length carries the wanted size in and the size read out, so it is set anew before
        // each read.
        len = 3000;
        ASSERT_EQ(SCardReadBin(hDev, 0x0A02, 0, data.data(), &len), 0x9000UL);
        EXPECT_EQ(toHex(data), Pattern(3000));
        EXPECT_EQ(ReadLengths(), c.reads3000);
        EXPECT_EQ(NDClose(hDev), 0UL);
    }
}

TEST_F(ModuleTest, ProtectedDirectoryTableIsReadAfterTheModulesAuthentication)
{
    const long hDev = Open("KQKMPV3 V3.4 USB Key");
    ASSERT_NE(hDev, 0);
    ASSERT_EQ(SCardSelectFile(hDev, 0x3F12, nullptr), 0x9000UL);
    // Cleared after the select, so an EXTERNAL AUTHENTICATE (INS 82) found below was caused by the
    // read; the test itself asks for none.
    service.sent.clear();
    Bytes table(240);
    unsigned long len = table.size();
    ASSERT_EQ(SCardReadBin(hDev, 0x0060, 0, table.data(), &len), 0x9000UL);
    EXPECT_EQ(len, 240UL);
    // The buffer starts out zeroed, so 240 bytes of FF show that the read filled it.
    EXPECT_EQ(table, Bytes(240, 0xFF));
    bool authenticated = false;
    for (const SentApdu& apdu : service.sent)
        authenticated |= apdu.command[1] == 0x82;
    EXPECT_TRUE(authenticated);
    EXPECT_EQ(NDClose(hDev), 0UL);
}

// Keys whose model asks for a protected line open and serve files through
// the token manager and the module; what goes on the wire is not the clear
// command.
TEST_F(ModuleTest, ProtectedModelsOpenAndServeFiles)
{
    for (const char* model : {"KQKMPV3 G72 USB Key", "KQKMPV3 F71 USB Key",
                              "KQKMPV3 D71 USB Key", "KQKMPV3 H71 USB Key"}) {
        SCOPED_TRACE(model);
        const long hDev = Open(model);
        ASSERT_NE(hDev, 0);
        // The handle is the address of the slot record; a mode other than 0 after the open means
        // the line is protected.
        EXPECT_NE(reinterpret_cast<_SlotInfo*>(hDev)->ullLineProtectMode, 0U);
        ASSERT_EQ(SCardSelectFile(hDev, 0x3F12, nullptr), 0x9000UL);
        Bytes data(500);
        unsigned long len = data.size();
        service.sent.clear();
        ASSERT_EQ(SCardReadBin(hDev, 0x0A01, 0, data.data(), &len), 0x9000UL);
        EXPECT_EQ(toHex(data), Pattern(500));
        const bool g72 = std::string(model).find("G72") != std::string::npos;
        for (const SentApdu& apdu : service.sent) {
            EXPECT_NE(toHex(Bytes(apdu.command.begin(), apdu.command.begin() + 2)), "00B0")
                << "a READ BINARY went out in clear";
            // Only the G72 model is held to a non-zero class byte; the others are checked just for
            // not showing 00B0.
            if (g72) {
                EXPECT_NE(apdu.command[0], 0x00) << "no line in the class byte";
            }
        }
        const Bytes written = fromHex("0102030405060708");
        ASSERT_EQ(SCardUpdateBin(hDev, 0, 0, const_cast<uint8_t*>(written.data()), written.size()),
                  0x9000UL);
        len = written.size();
        ASSERT_EQ(SCardReadBin(hDev, 0, 0, data.data(), &len), 0x9000UL);
        // The pattern begins 01 0E 1B, so finding 01 02 03 here shows that the update took effect.
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 8), written);
        EXPECT_EQ(NDClose(hDev), 0UL);
    }
}

// Two handles of one G72 key in one process share its line: one
// negotiation, and the line is released at the last close only.
TEST_F(ModuleTest, TwoHandlesOfAG72KeyShareOneLine)
{
    const long first = Open("KQKMPV3 G72 USB Key");
    ASSERT_NE(first, 0);
    long second = 0;
    ASSERT_EQ(NDOpen(hContext, keyId, &second), 0UL);
    EXPECT_EQ(reinterpret_cast<_SlotInfo*>(second)->bLineID,
              reinterpret_cast<_SlotInfo*>(first)->bLineID);
    int setLineKey = 0;
    // Open has emptied the list, so it holds just what the second NDOpen sent.
    for (const SentApdu& apdu : service.sent)
        setLineKey += toHex(Bytes(apdu.command.begin(), apdu.command.begin() + 4)) == "80EF0201";
    EXPECT_EQ(setLineKey, 0) << "the second open negotiates nothing";
    service.sent.clear();
    EXPECT_EQ(NDClose(first), 0UL);
    EXPECT_TRUE(service.sent.empty()) << "the first close sends nothing";
    ASSERT_EQ(SCardSelectFile(second, 0x3F12, nullptr), 0x9000UL) << "the line still serves";
    service.sent.clear();
    EXPECT_EQ(NDClose(second), 0UL);
    // Fatal, because the next check indexes the first element.
    ASSERT_EQ(service.sent.size(), 1u) << "the last close releases the line";
    // Inside a transaction of the close's own: the key's transaction is
    // always taken before the module's line lock.
    EXPECT_EQ(service.sent[0].transactionDepth, 2);
}

} // namespace
} // namespace kctest
