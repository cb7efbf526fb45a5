// The device layer against simulated keys: listing, the open sequence,
// handle checks and the APDU exchange with its pending answers.
#include "tests/keycore/DeviceLayerFixture.h"

#include "common/kqkapi_fun.h"
#include "keycore/ResultCodes.h"

#include <cstring>

namespace kctest {
namespace {

using keysim::Fault;

// Runs the ND and SCard calls of the device layer against a simulated service and checks both what
// they return and what the service recorded: commands sent, open connections, transaction depth
// and log lines. A test usually opens a key through the fixture, arranges an answer with
// service.intercept or a card fault, makes the call and then looks at that record. Handles are
// addresses of _SlotInfo records, so tests also read and change the record directly. The
// line-protection tests replace functions in g_ExternDevRefFunction[0] and steer them through the
// global g_line, which works because the open key is bound to that row.
TEST_F(DeviceLayerTest, OpenSendsItsCommandsInOneTransactionAndFillsTheRecord)
{
    keyId = service.addKey("KQTokenServerV5 USB CD-ROM 00 00", KeySettings("KQKMPV3 V3.4"));
    long hDev = 0;
    // hDev starts at zero, so the check after the open shows that the handle was really written.
    ASSERT_EQ(NDOpen(hContext, keyId, &hDev), 0UL);
    ASSERT_NE(hDev, 0);

    ASSERT_EQ(service.sent.size(), 3u);
    // The second byte tells the steps apart: 19 asks for the device information with the model, 12
    // for the ATR and 7C for the serial number. Later tests use the same byte to make one chosen
    // step fail.
    EXPECT_EQ(toHex(service.sent[0].command), "8019000000");
    EXPECT_EQ(toHex(service.sent[1].command), "0012000000");
    EXPECT_EQ(toHex(service.sent[2].command), "807C000000");
    // The open holds one transaction around all three commands and each exchange nests its own
    // inside it, which gives depth 2. A depth of 1 would mean that one of the two is gone.
    for (const SentApdu& apdu : service.sent)
        EXPECT_EQ(apdu.transactionDepth, 2) << "the open's and the exchange's own";
    // Before a module is bound the device information goes out with time-out 3.
    EXPECT_EQ(service.sent[0].timeout, 3UL);
    EXPECT_EQ(service.sent[0].retry, 1);
    EXPECT_EQ(service.transactionDepth, 0);

    // The handle is the address of the record, so its fields can be read through a cast. This
    // holds only until NDClose, which is why the record is checked before the close further down.
    const auto* slot = reinterpret_cast<const _SlotInfo*>(hDev);
    EXPECT_EQ(slot->magic, kSlotInfoMagic);
    EXPECT_STREQ(slot->szModel, "KQKMPV3 V3.4");
    EXPECT_STREQ(slot->szSN, "SIM0000000000001");
    EXPECT_STREQ(slot->szDevName, "KQTokenServerV5 USB CD-ROM 00 00");
    // The ATR is compared by its stored length and not as a string, because it may contain zero
    // bytes: the eighth byte of this one is 00.
    EXPECT_EQ(toHex(Bytes(slot->bATR, slot->bATR + slot->ullATRLen)),
              "3B9F958131FE9F0065465305300671DF");
    // The record keeps pointers to its module's rows. A function replaced in row 0 after the open
    // therefore acts on the key that is already open.
    EXPECT_EQ(slot->pDevRefRow, &g_ExternDevRefFunction[0]);
    EXPECT_EQ(slot->pContainerRow, &g_ExternContainerFunction[0]);
    EXPECT_EQ(service.connections, 1);

    EXPECT_EQ(NDClose(hDev), 0UL);
    EXPECT_EQ(service.connections, 0);
    EXPECT_FALSE(IsNDHandleRegistered(hDev));
    EXPECT_EQ(NDClose(hDev), KC_RV_ARGUMENTS_BAD) << "a closed handle";
}

TEST_F(DeviceLayerTest, TwoOpensOfOneKeyAreIndependentHandles)
{
    const long first = OpenKey();
    long second = 0;
    ASSERT_EQ(NDOpen(hContext, keyId, &second), 0UL);
    EXPECT_NE(first, second);
    // One handle is closed while the other stays open, so a close that tore down something shared
    // by both would show in the serial number read that follows.
    EXPECT_EQ(NDClose(first), 0UL);
    unsigned char sn[64];
    unsigned long len = sizeof(sn);
    EXPECT_EQ(SCardGetSN(second, sn, &len), 0x9000UL) << "the other handle stays usable";
    EXPECT_EQ(NDClose(second), 0UL);
}

// Each row makes one step of the open fail; nothing of the key may remain.
TEST_F(DeviceLayerTest, AFailedOpenLeavesNothingBehind)
{
    // Lambdas without captures convert to plain function pointers, so each arrange step gets the
    // service as an argument. It runs just before the open.
    struct Case {
        const char* name;
        void (*arrange)(SimService&);
    } cases[] = {
        {"no module accepts the key", [](SimService&) { Module().acceptDevice = false; }},
        {"the module has no line protection",
         [](SimService&) { g_ExternDevRefFunction[0].LineProtect_Init = nullptr; }},
        {"device information refused",
         [](SimService& s) {
             // An interceptor returns true when it has given the answer itself and false to let
             // the simulated key answer. That lets the other steps of the open run as usual.
             s.intercept = [](const Bytes& cmd, Bytes& answer) {
                 if (cmd[1] != 0x19)
                     return false;
                 answer = {0x6D, 0x00};
                 return true;
             };
         }},
        {"ATR refused",
         [](SimService& s) {
             s.intercept = [](const Bytes& cmd, Bytes& answer) {
                 // By now the device information has been read, so this row fails an open that
                 // already holds a connection and a transaction, and both have to be given back.
                 if (cmd[1] != 0x12)
                     return false;
                 answer = {0x6A, 0x82};
                 return true;
             };
         }},
        {"a model string longer than the record holds",
         [](SimService& s) {
             s.intercept = [](const Bytes& cmd, Bytes& answer) {
                 if (cmd[1] != 0x19)
                     return false;
                 // Sixty-four characters followed by 90 00 form a successful answer, so the
                 // failure comes from the length of the model and not from the status word.
                 answer.assign(64, 'M');
                 answer.insert(answer.end(), {0x90, 0x00});
                 return true;
             };
         }},
    };
    keyId = service.addKey("KQTokenServerV5 USB CD-ROM 00 00", KeySettings("KQKMPV3 V3.4"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first two rows change the module stub and the module row, which are not part of the
        // service object, so the set-up runs again for each row and not just once for the test.
        SetUp();
        c.arrange(service);
        // A non-zero start value: a failed open has to overwrite it with 0, so that the caller is
        // not left with something that looks like a handle.
        long hDev = 0x1234;
        EXPECT_EQ(NDOpen(hContext, keyId, &hDev), KC_RV_DEVICE_ERROR);
        EXPECT_EQ(hDev, 0);
        EXPECT_EQ(service.connections, 0);
        EXPECT_EQ(service.transactionDepth, 0);
        service.intercept = nullptr;
    }
}

TEST_F(DeviceLayerTest, ASerialNumberThatCannotBeReadLeavesItEmpty)
{
    service.intercept = [](const Bytes& cmd, Bytes& answer) {
        if (cmd[1] != 0x7C)
            return false;
        answer = {0x6D, 0x00};
        return true;
    };
    // The serial number is read during the open, so the interceptor must be in place before this
    // call. Unlike a refused ATR, a refused serial number does not fail the open.
    const long hDev = OpenKey();
    ASSERT_NE(hDev, 0);
    EXPECT_STREQ(reinterpret_cast<const _SlotInfo*>(hDev)->szSN, "");
    NDClose(hDev);
}

TEST_F(DeviceLayerTest, ListAndOpenByName)
{
    unsigned long ids[2] = {};
    // Starts at 99 so that the zero must come from the call. Having no key is a success with an
    // empty list, not an error.
    unsigned long count = 99;
    EXPECT_EQ(NDGetSlotList(hContext, 2, ids, &count), 0UL);
    EXPECT_EQ(count, 0UL) << "no key present";

    for (int i = 0; i < 3; ++i)
        service.addKey("KQTokenServerV5 USB CD-ROM " + std::to_string(i),
                       KeySettings("KQKMPV3 V3.4"));
    // Three keys meet room for two: the call succeeds, writes two ids and reports 3. A caller sees
    // from a count above its room that the list is incomplete, and a third id written here would
    // run past the array.
    EXPECT_EQ(NDGetSlotList(hContext, 2, ids, &count), 0UL);
    EXPECT_EQ(count, 3UL) << "the count says how many there are";
    EXPECT_EQ(ids[0], 1UL);
    EXPECT_EQ(ids[1], 2UL);
    // The exit line shows the two ids that were written beside the full count of 3, so the log
    // must not read ids up to the count.
    EXPECT_EQ(LoggedLines().back(),
              "KeyCore|Exit  NDGetSlotList hContext=0x5c0,*pdwSlotList:0x1,0x2,*pdwSlotCount=0x3,"
              "dwRet=0x0");

    // No room, no context and no array are each refused, so the number of keys cannot be asked for
    // by passing an empty list.
    EXPECT_EQ(NDGetSlotList(hContext, 0, ids, &count), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(NDGetSlotList(0, 2, ids, &count), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(NDGetSlotList(hContext, 2, nullptr, &count), KC_RV_ARGUMENTS_BAD);

    long hDev = 0;
    // The name is given in lower case although the key was added in mixed case, so the match
    // ignores case. Slot ids start at 1, which gives the key named with 1 the id 2.
    ASSERT_EQ(NDOpenByName(hContext, "kqtokenserverv5 usb cd-rom 1", &hDev), 0UL);
    EXPECT_EQ(reinterpret_cast<const _SlotInfo*>(hDev)->dwSlotID, 2UL);
    EXPECT_EQ(NDClose(hDev), 0UL);
    // A name that matches no key gets its own result, apart from the argument error for a missing
    // name.
    EXPECT_EQ(NDOpenByName(hContext, "KQTokenServerV5 USB CD-ROM 7", &hDev),
              KC_RV_TOKEN_NOT_PRESENT);
    EXPECT_EQ(NDOpenByName(hContext, nullptr, &hDev), KC_RV_ARGUMENTS_BAD);
}

TEST_F(DeviceLayerTest, DeviceEventsMapToResultCodes)
{
    // Each row pairs the service's answer with the expected result. Answer 0 becomes
    // KC_RV_NO_EVENT, and 0x80000001, which is none of the three events, becomes
    // KC_RV_GENERAL_ERROR.
    const struct {
        unsigned long service;
        unsigned long result;
    } rows[] = {
        {0x80000501, KC_RV_DEVICE_INSERTED}, {0x80000502, KC_RV_DEVICE_REMOVED},
        {0x80000503, KC_RV_WAIT_CANCELLED},  {0, KC_RV_NO_EVENT},
        {0x80000001, KC_RV_GENERAL_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.service);
        service.waitAnswer = row.service;
        service.waitId = 3;
        unsigned long id = 0;
        EXPECT_EQ(NDWaitForDevEvent(hContext, &id, 1), row.result);
        // The id is passed on in all five rows, even for a cancelled or failed wait, so a caller
        // must go by the result code before using it.
        EXPECT_EQ(id, 3UL);
    }
    EXPECT_EQ(NDCancelWaitForDevEvent(hContext), 0UL);
    service.cancelAnswer = 0x80000001;
    EXPECT_EQ(NDCancelWaitForDevEvent(hContext), KC_RV_GENERAL_ERROR);
}

TEST_F(DeviceLayerTest, UnboundServiceAnswersAsAFailedCall)
{
    // The service functions are reached through pointers. With this one null the call has to
    // report a device error and not jump through it.
    KQK_EstablishContext = nullptr;
    unsigned long context = 0;
    EXPECT_EQ(NDEstablishContext(&context), KC_RV_DEVICE_ERROR);
}

TEST_F(DeviceLayerTest, HandleChecks)
{
    const long hDev = OpenKey();
    // A registered value without the magic: a record that is not ours.
    _SlotInfo stranger{};
    const long strangerHandle = reinterpret_cast<long>(&stranger);
    // Registering the address gets it past the lookup, so only the magic, which the empty braces
    // set to zero, can give it away.
    RegisterHandle(strangerHandle);
    // The opposite case: the magic is right but the address was never registered, so a check of
    // the magic alone would accept it.
    _SlotInfo unregistered{};
    unregistered.magic = kSlotInfoMagic;

    // The two groups of functions differ for the unregistered handle only: the transmit group
    // answers KC_RV_DEVICE_REMOVED and the close group KC_RV_ARGUMENTS_BAD.
    struct Case {
        const char* name;
        long handle;
        unsigned long transmit; // NDTransmit and the card commands
        unsigned long close;    // NDClose and the transaction functions
    } cases[] = {
        {"zero", 0, KC_RV_ARGUMENTS_BAD, KC_RV_ARGUMENTS_BAD},
        {"all ones", -1, KC_RV_ARGUMENTS_BAD, KC_RV_ARGUMENTS_BAD},
        {"not registered", reinterpret_cast<long>(&unregistered), KC_RV_DEVICE_REMOVED,
         KC_RV_ARGUMENTS_BAD},
        {"wrong magic", strangerHandle, KC_RV_ARGUMENTS_BAD, KC_RV_ARGUMENTS_BAD},
    };
    unsigned char cmd[] = {0x80, 0x7C, 0x00, 0x00, 0x00};
    unsigned char answer[64];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long len = 0;
        EXPECT_EQ(NDTransmit(c.handle, cmd, sizeof(cmd), answer, &len), c.transmit);
        unsigned long readLen = 4;
        EXPECT_EQ(SCardReadBin(c.handle, 0, 0, answer, &readLen), c.transmit);
        EXPECT_EQ(SCardExternAuth(c.handle, 0), c.transmit);
        EXPECT_EQ(NDBeginTransaction(c.handle), c.close);
        EXPECT_EQ(NDClose(c.handle), c.close);
    }
    // Every row has to be turned away before a command goes out, so the service has seen nothing.
    EXPECT_TRUE(service.sent.empty());
    // The record lives on the stack, so its address must leave the register before the test
    // returns. Otherwise a later object at that address would count as registered.
    UnregisterHandle(strangerHandle);
    EXPECT_EQ(NDClose(hDev), 0UL);
}

// Answers of the exchange itself, each row a command and how the key or the
// service answers it.
TEST_F(DeviceLayerTest, PendingAnswersAreFetchedWithOneGetResponse)
{
    // The longest answer below is 0x120 = 288 bytes, so 600 bytes make sure that no read is cut
    // short by the end of the file.
    const std::string file(600, 'A');
    const long hDev = OpenKey("KQKMPV3 V3.4",
                              "ef = 3F00/0A01 size=600 data=" + toHex(Bytes(file.begin(), file.end())) + "\n");
    // Makes file 0A01 the current one, which the 00B0 reads below rely on since they name no file.
    unsigned char select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x0A, 0x01};
    unsigned char answer[kMaxAnswerData];
    unsigned long len = 0;
    ASSERT_EQ(NDTransmit(hDev, select, sizeof(select), answer, &len), 0x9000UL);
    EXPECT_EQ(len, 0UL) << "an answer of 90 00 alone";

    // The status word says how much is waiting and GET RESPONSE must ask for just that. 61 10
    // gives length 10, which is 16 bytes; 61 00 gives length 00, which stands for 256. In 11 20
    // the low three hex digits are the length, 0x120 = 288, sent as an extended length 01 20 after
    // a zero byte.
    struct Case {
        const char* name;
        Fault fault;
        std::string command;
        std::string getResponse;
        unsigned long dataLen;
    } cases[] = {
        {"61 10", Fault::Pending61, "00B0000010", "00C0000010", 16},
        {"61 00", Fault::Pending61, "00B0000000", "00C0000000", 256},
        {"11 20", Fault::Pending1x, "00B0000000 0120", "00C0000000 0120", 0x120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.card(keyId).setFault(c.fault);
        // Drops what was recorded so far, so that the two commands counted below are the read and
        // its GET RESPONSE.
        TakeSent();
        Bytes cmd = fromHex(c.command);
        len = 0;
        EXPECT_EQ(NDTransmit(hDev, cmd.data(), cmd.size(), answer, &len), 0x9000UL);
        EXPECT_EQ(len, c.dataLen);
        EXPECT_EQ(answer[0], 'A');
        const auto sent = TakeSent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1], toHex(fromHex(c.getResponse)));
    }

    // A 61xx answer to the GET RESPONSE itself goes back to the caller.
    service.intercept = [](const Bytes& cmd, Bytes& a) {
        // With this interceptor each GET RESPONSE is answered by another 61xx, so an exchange that
        // kept following them would never end. It stops after one, returns 0x6105 and has sent two
        // commands.
        a = cmd[1] == 0xC0 ? Bytes{0x61, 0x05} : Bytes{0x61, 0x10};
        return true;
    };
    unsigned char any[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    EXPECT_EQ(NDTransmit(hDev, any, sizeof(any), answer, &len), 0x6105UL);
    EXPECT_EQ(TakeSent().size(), 2u);
    service.intercept = nullptr;
    EXPECT_EQ(service.transactionDepth, 0);
    NDClose(hDev);
}

TEST_F(DeviceLayerTest, ServiceFailuresAndOverlongAnswers)
{
    const long hDev = OpenKey();
    unsigned char cmd[] = {0x80, 0x7C, 0x00, 0x00, 0x00};
    unsigned char answer[kMaxAnswerData];
    unsigned long len = 0;

    // An answer needs at least the two bytes of its status word, so one byte cannot be split into
    // data and status.
    service.card(keyId).setFault(Fault::Short);
    EXPECT_EQ(NDTransmit(hDev, cmd, sizeof(cmd), answer, &len), KC_RV_DEVICE_ERROR)
        << "an answer of one byte";

    // A 3000-byte answer where the caller has room for 224: refused, and
    // nothing is written past the room.
    service.card(keyId).setFault(Fault::Oversize);
    // Sixteen bytes of 0xEE lie behind the 224 the call is told about. The first of them changes
    // if the copy runs over.
    Bytes room(224 + 16, 0xEE);
    EXPECT_EQ(NDTransmitBounded(hDev, cmd, sizeof(cmd), room.data(), 224, &len),
              KC_RV_DEVICE_ERROR);
    EXPECT_EQ(room[224], 0xEE);

    // One byte above the command limit is an error of the caller and gets the argument code, while
    // an answer that is too long gets the device error.
    Bytes tooLong(kMaxCommandLen + 1, 0);
    tooLong[1] = 0xD6;
    EXPECT_EQ(NDTransmit(hDev, tooLong.data(), tooLong.size(), answer, &len),
              KC_RV_ARGUMENTS_BAD);

    service.card(keyId).setFault(Fault::Pull);
    EXPECT_EQ(NDTransmit(hDev, cmd, sizeof(cmd), answer, &len), KC_RV_DEVICE_ERROR);
    EXPECT_EQ(service.transactionDepth, 0) << "the transaction is ended on failure";
    EXPECT_EQ(NDClose(hDev), 0UL) << "a pulled key is still closed cleanly";
}

TEST_F(DeviceLayerTest, SecretCommandsLogHeaderLengthAndStatusOnly)
{
    const long hDev = OpenKey();
    unsigned char answer[kMaxAnswerData];
    unsigned long len = 0;
    // For the last two rows the text searched for is only the start of the secret, ten and eight
    // of its sixteen bytes, so a log line that shows shortened data is caught too.
    struct Case {
        const char* name;
        std::string command;
        std::string secret;
    } cases[] = {
        {"VERIFY", "0020000106 313233343536", "313233343536"},
        {"key writing", "80D4010210 00112233445566778899AABBCCDDEEFF", "00112233445566778899"},
        {"external authentication", "0082000010 A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8",
         "A1A2A3A4A5A6A7A8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoggedLines().clear();
        Bytes cmd = fromHex(c.command);
        // The status is ignored, because the log must keep the secret whether the key accepts the
        // command or refuses it.
        NDTransmit(hDev, cmd.data(), cmd.size(), answer, &len);
        bool headerLogged = false;
        for (const std::string& line : LoggedLines()) {
            EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
            headerLogged |= line.find(toHex(Bytes(cmd.begin(), cmd.begin() + 4))) != std::string::npos;
        }
        EXPECT_TRUE(headerLogged);
    }

    // Data of other commands is logged in full, unless the caller says it
    // carries secrets.
    unsigned char sn[] = {0x80, 0x7C, 0x00, 0x00, 0x00};
    // Sends the serial number command with a fresh log and tells whether the answer's data appears
    // in it.
    auto answerLogged = [&] {
        LoggedLines().clear();
        NDTransmit(hDev, sn, sizeof(sn), answer, &len);
        bool logged = false;
        for (const std::string& line : LoggedLines())
            logged |= line.find(toHex(Bytes(answer, answer + len))) != std::string::npos;
        return logged;
    };
    EXPECT_TRUE(answerLogged());
    {
        // The setting lasts as long as this object. The answer is hidden inside the braces and
        // logged again after them.
        ApduLogSecretScope secret;
        EXPECT_FALSE(answerLogged());
    }
    EXPECT_TRUE(answerLogged());
    NDClose(hDev);
}

// Line protection of the module row, steered by the test: which commands it
// protects, and what its protection answers for commands and for answers.
// A protection that succeeds copies the bytes (the simulated key speaks in
// clear), so only the decisions of the exchange are seen.
struct LineBehaviour {
    // Zero means that the command is protected and non-zero that it goes in clear, as the table
    // rows with 1 show.
    unsigned long needEncrypt = 0;
    // 0 is success, 5 is a missing line key and ends as KC_RV_GENERAL_ERROR, and another failure
    // such as 7 ends as KC_RV_DEVICE_ERROR.
    unsigned long encCommand = 0;
    // Here 5 has no special meaning: an answer that cannot be deciphered ends as
    // KC_RV_DEVICE_ERROR.
    unsigned long encAnswer = 0;
};
// Global because the module row holds plain function pointers, which cannot carry state of their
// own.
LineBehaviour g_line;

unsigned long LineNeedEncrypt(long, const unsigned char*, unsigned long)
{
    return g_line.needEncrypt;
}

unsigned long LineEncApdu(long, const unsigned char* in, unsigned long len, unsigned char* out,
                          short direction)
{
    // One function serves both ways: direction 1 is the command going to the key, and other values
    // are treated as the answer.
    const unsigned long rv = direction == 1 ? g_line.encCommand : g_line.encAnswer;
    // memmove allows in and out to overlap. On failure out is left as it was.
    if (rv == 0)
        std::memmove(out, in, len);
    return rv;
}

/// Gives the open key a line-protection mode and the row above.
void ProtectLine(long hDev, LineBehaviour behaviour)
{
    g_line = behaviour;
    g_ExternDevRefFunction[0].LineProtect_NeedEncrypt = LineNeedEncrypt;
    g_ExternDevRefFunction[0].LineProtect_EncAPDU = LineEncApdu;
    reinterpret_cast<_SlotInfo*>(hDev)->ullLineProtectMode = 2;
}

TEST_F(DeviceLayerTest, ACommandTheModuleCannotProtectIsNotSent)
{
    const long hDev = OpenKey();
    // The sent column shows where an exchange stopped: 0 when the command could not be protected,
    // 1 when only its answer could not be deciphered. In the last row both protection results are
    // failures and the exchange still succeeds, so neither is consulted for a command in clear.
    struct Case {
        const char* name;
        LineBehaviour line;
        bool withoutSlot; // the module row has no protection function
        unsigned long result;
        size_t sent;
    } cases[] = {
        {"protected both ways", {0, 0, 0}, false, 0x9000, 1},
        {"no line key", {0, 5, 0}, false, KC_RV_GENERAL_ERROR, 0},
        {"protection fails otherwise", {0, 7, 0}, false, KC_RV_DEVICE_ERROR, 0},
        {"no protection function", {0, 0, 0}, true, KC_RV_DEVICE_ERROR, 0},
        {"answer not deciphered", {0, 0, 5}, false, KC_RV_DEVICE_ERROR, 1},
        {"a command that goes in clear", {1, 5, 5}, false, 0x9000, 1},
    };
    unsigned char cmd[] = {0x80, 0x7C, 0x00, 0x00, 0x00};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets both functions again for each row, so the null of the row without a protection
        // function does not last into the next one.
        ProtectLine(hDev, c.line);
        if (c.withoutSlot)
            g_ExternDevRefFunction[0].LineProtect_EncAPDU = nullptr;
        TakeSent();
        unsigned char answer[kMaxAnswerData];
        // A leftover value that a failed exchange must replace with 0, or the caller would take
        // old buffer contents for an answer.
        unsigned long len = 0x55;
        EXPECT_EQ(NDTransmit(hDev, cmd, sizeof(cmd), answer, &len), c.result);
        const auto sent = TakeSent();
        EXPECT_EQ(sent.size(), c.sent);
        if (c.result != 0x9000) {
            EXPECT_EQ(len, 0UL) << "no answer data";
        }
        EXPECT_EQ(service.transactionDepth, 0);
    }
    NDClose(hDev);
}

TEST_F(DeviceLayerTest, ProtectedExchangesLogHeaderLengthAndStatusOnly)
{
    const long hDev = OpenKey();
    unsigned char answer[kMaxAnswerData];
    unsigned long len = 0;
    unsigned char sn[] = {0x80, 0x7C, 0x00, 0x00, 0x00};
    ASSERT_EQ(NDTransmit(hDev, sn, sizeof(sn), answer, &len), 0x9000UL);
    const std::string serial = toHex(Bytes(answer, answer + len));
    // An empty text would be found in every log line, and the rows below would then prove nothing.
    ASSERT_FALSE(serial.empty());

    // The first and last rows send the same command and differ only in needEncrypt, so it is the
    // protection that hides the data and not the instruction.
    struct Case {
        const char* name;
        unsigned long needEncrypt;
        std::string command;
        std::string data; // of the command or of its answer
        bool dataLogged;
    } cases[] = {
        {"answer of a protected command", 0, "807C000000", serial, false},
        {"data of a protected command", 0, "00D6000005 A1B2C3D4E5", "A1B2C3D4E5", false},
        {"a command that goes in clear", 1, "807C000000", serial, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Protection succeeds and copies the bytes unchanged, so the data would be readable in the
        // log if the exchange wrote it there.
        ProtectLine(hDev, {c.needEncrypt, 0, 0});
        LoggedLines().clear();
        Bytes cmd = fromHex(c.command);
        NDTransmit(hDev, cmd.data(), cmd.size(), answer, &len);
        bool dataLogged = false;
        bool headerLogged = false;
        for (const std::string& line : LoggedLines()) {
            dataLogged |= line.find(c.data) != std::string::npos;
            headerLogged |= line.find(toHex(Bytes(cmd.begin(), cmd.begin() + 4))) != std::string::npos;
        }
        EXPECT_EQ(dataLogged, c.dataLogged);
        EXPECT_TRUE(headerLogged);
    }
    NDClose(hDev);
}

} // namespace
} // namespace kctest
