/*
 * Pins down the wording of trace lines and where they end up. The text tests build a request or
 * response in memory, have it translated and compare the complete string, so even a change of
 * spacing fails them. The others write through a CKQKLog and read the lines back from a temporary
 * file or from an in-memory stream that serves as the console, with the time stamps stripped.
 * SetMode has to come before the lines a test expects to see.
 */
#include "tokenservice/KQKLog.h"

#include "tokenservice/KQKUtil.h"

#include "tests/tokenservice/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

namespace {

using tstest::Bytes;
using tstest::Request;

// A missing or empty file gives an empty string: the failed insertion only marks the stream, and
// the caller's comparison shows the difference.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fills in only the result code and the data; the rest of the message stays zero. The data has to
// fit into byData, as the copy goes by its size alone.
COMMMESSAGE reply(uint32_t code, const Bytes& data = {})
{
    COMMMESSAGE msg{};
    msg.dwCode = code;
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!data.empty())
        std::memcpy(msg.byData, data.data(), data.size());
    msg.dwDataLen = static_cast<uint32_t>(data.size());
    return msg;
}

// Handles appear as eight hex digits, so 0xab becomes 000000ab. An APDU shows its length in three
// digits and at most its first four bytes: the nine-byte VERIFY ends after 00 20 00 01, before the
// PIN. The PIN cache rows print the handle alone, which keeps the stored value "secret" out of the
// trace.
TEST(TraceTexts, Requests)
{
    struct Row { Request request; const char* text; };
    const Row rows[] = {
        {Request(CMD_EstablishContext, KQK_CLIENT_MAGIC), "EstablishContext()"},
        {Request(CMD_GetDevList), "GetDevList()"},
        {Request(CMD_GetDevList).text("a:usb,b:", false), "GetDevList(\"a:usb,b:\")"},
        {Request(CMD_Connect, 0x20000010), "Connect(20000010)"},
        {Request(CMD_EndTransaction, 0xab), "EndTransaction(000000ab)"},
        // A VERIFY carrying a PIN: only its header and length go into the trace.
        {Request(CMD_TransmitAPDU, 0x20000020).bytes(Bytes{0x00, 0x20, 0x00, 0x01, 0x04, '1', '2', '3', '4'}),
         "TransmitAPDU(20000020,009)  -> 00 20 00 01 "},
        {Request(CMD_TransmitAPDU, 0x20000020).bytes(Bytes{0x00, 0xB0}), "TransmitAPDU(20000020,002)  -> 00 B0 "},
        {Request(CMD_GetPINCache, 0x20000010).u32(0).text("000003E8"), "GetPINCache(20000010)"},
        {Request(CMD_SetPINCache, 0x20000010).u32(0).u32(0).text("").text("secret", false), "SetPINCache(20000010)"},
        {Request(CMD_ClearGlobalPINCache), "ClearGlobalPINCache"},
        {Request(CMD_IncrementTradeSignPINCount, 1), "CMD_IncrementTradeSignPINCount"},
        {Request(CMD_SetCurrentADF, 1).u32(7), "Unknow Message"},
        {Request(0x8140), "Unknow Message"},
    };
    for (const Row& row : rows) {
        char text[KQK_TRACE_TEXT_SIZE];
        TranslateClientRequest(&row.request.msg, text, sizeof text);
        EXPECT_STREQ(row.text, text);
    }
}

// The response is translated together with the type of the request it answers, because the same
// result code and data read differently for each type. The device list row carries two four-byte
// ids, 8 bytes in all, and must report DevNum=2.
TEST(TraceTexts, Responses)
{
    const uint32_t ids[] = {0x20000010, 0x20000030};
    Bytes idBytes(sizeof ids);
    std::memcpy(idBytes.data(), ids, sizeof ids);
    const std::string name = "KQTokenServerV5 USB CD-ROM (SIM0001) 00 00";
    struct Row { uint32_t type; COMMMESSAGE response; std::string text; };
    const Row rows[] = {
        {CMD_GetDevList, reply(KQK_OK, idBytes), "res=OK,DevNum=2, 20000010, 20000030"},
        {CMD_GetDevList, reply(KQK_ERR_NO_TOKEN), "res=没有发现可用的Token,DevNum=0"},
        {CMD_GetDevDescription, reply(KQK_OK, Bytes(name.begin(), name.end())), "res=OK,Desc=\"" + name + "\""},
        // The card's data stays out, only its status word is shown.
        {CMD_TransmitAPDU, reply(KQK_OK, Bytes{'s', 'e', 'c', 'r', 'e', 't', 0x90, 0x00}),
         "res=OK" + std::string(34, ' ') + "<- 90 00 "},
        {CMD_TransmitAPDU, reply(KQK_ERR_TOKEN_BUSY), "res=Token正被其他请求独占" + std::string(34, ' ') + "<- "},
        {CMD_GetPINCache, reply(KQK_OK, Bytes{'1', '2', '3', '4'}), "res=OK"},
        {CMD_ReleaseContext, reply(0x80000999), "res=Unknow ErrCode"},
        {CMD_GetCurrentADF, reply(KQK_OK, Bytes{7, 0, 0, 0}), "Unknow Message"},
        {0x8140, reply(KQK_ERR_UNKNOWN_MESSAGE), "Unknow Message"},
    };
    for (const Row& row : rows) {
        char text[KQK_TRACE_TEXT_SIZE];
        TranslateServerResponse(row.type, &row.response, text, sizeof text);
        EXPECT_EQ(row.text, text);
    }
}

TEST(TraceTexts, ResultCodeTexts)
{
    EXPECT_EQ("OK", TranslateErrorCode(0));
    EXPECT_EQ("客户端发送的消息数据域不合法", TranslateErrorCode(0x80000106));
    EXPECT_EQ("交易签名PIN计数器超过限制次数", TranslateErrorCode(0x80000601));
    EXPECT_EQ("Unknow ErrCode", TranslateErrorCode(0x80000112));
    // The low 32 bits are 0x80000106, which has a text of its own above; a translation that cut
    // the value down would return that text here.
    EXPECT_EQ("Unknow ErrCode", TranslateErrorCode(0x180000106ul)) << "no truncation to 32 bits";
}

class TraceFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/kqtraceXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/KQTokenServer.log";
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string dir, path;
};

TEST_F(TraceFile, LinesAreAppendedToAPrivateFile)
{
    {
        CKQKLog log(path.c_str(), nullptr);
        log.SetMode(true, true);
        log.SendLog("first\n");
        log.SendLogFormat("%08lx -- %s\n", 0xabcUL, "second");
    }
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string text = readFile(path);
    EXPECT_EQ("first\n00000abc -- second\n", tstest::withoutTimeStamps(text));

    CKQKLog again(path.c_str(), nullptr);
    again.SetMode(true, true);
    again.SendLog("third\n");
    // The 19 bytes are the 6 of "third\n" and 13 of time stamp in front of it. A logger that
    // truncated the file on opening would leave only those.
    EXPECT_EQ(text.size() + 19, readFile(path).size()) << "appended";
}

// Each case puts something unsuitable at the log's path, and the line sent then must reach neither
// it nor the target. The same logger has to recover once the path is clear, so a refused open must
// not switch it off for good.
TEST_F(TraceFile, RefusesWhatIsNotOurOwnPlainFile)
{
    const std::string target = dir + "/target";
    std::ofstream(target) << "keep\n";
    struct Case { const char* name; bool needsRoot; std::function<void()> plant; };
    const Case cases[] = {
        {"symbolic link", false, [&] { ASSERT_EQ(0, symlink(target.c_str(), path.c_str())); }},
        {"hard link", false, [&] { ASSERT_EQ(0, link(target.c_str(), path.c_str())); }},
        {"FIFO", false, [&] { ASSERT_EQ(0, mkfifo(path.c_str(), 0666)); }},
        {"directory", false, [&] { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); }},
        {"another user's file", true, [&] {
             std::ofstream(path) << "theirs\n";
             ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue;  // only root can give a file away
        // The previous case leaves the regular file of its last line here, and planting the next
        // object would fail on the existing name.
        std::system(("rm -rf '" + path + "'").c_str());
        c.plant();
        CKQKLog log(path.c_str(), nullptr);
        log.SetMode(true, true);
        log.SendLog("must not land\n");  // and must not block on the FIFO
        EXPECT_EQ("keep\n", readFile(target));
        struct stat st;
        // lstat looks at the path itself and does not follow the symbolic link. Only a regular
        // file is read back, since opening the planted FIFO for reading would block with no
        // writer.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(std::string::npos, readFile(path).find("must not land"));
        }

        // Once the path is sound again, the next line is written.
        std::system(("rm -rf '" + path + "'").c_str());
        log.SendLog("now it lands\n");
        EXPECT_NE(std::string::npos, readFile(path).find("now it lands"));
    }
}

TEST(TraceConsole, LinesGoToTheConsoleOnlyWhenEnabled)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* console = open_memstream(&buffer, &size);
    ASSERT_NE(nullptr, console);
    {
        CKQKLog log("/nonexistent/none.log", console);
        log.SendLog("off\n");
        log.SetMode(true, false);
        const Request connect(CMD_Connect, 0x20000010);
        log.SendLog_Recv(0x7f00aa, &connect.msg);
    }
    // Closing the stream makes buffer and size final, and the buffer then belongs to the test,
    // which frees it. The inner scope has already destroyed the logger, so it cannot use the
    // closed stream.
    std::fclose(console);
    const std::string text(buffer, size);
    std::free(buffer);
    EXPECT_EQ("007f00aa -> Connect(20000010)\n", tstest::withoutTimeStamps(text));
}

TEST(TraceConsole, ControlCharactersNeverStartALine)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* console = open_memstream(&buffer, &size);
    ASSERT_NE(nullptr, console);
    {
        CKQKLog log("/nonexistent/none.log", console);
        log.SetMode(true, false);
        // A client's filter that tries to plant a line of its own.
        const Request forged = Request(CMD_GetDevList).text("a:usb\n12:00:00.000 forged\r\t\x1b\x7f", false);
        log.SendLog_Recv(0x7f00aa, &forged.msg);
        // A text without a line end must be given one, or the following line would run on behind
        // it.
        log.SendLog("no end of line");
        // These UTF-8 bytes all lie above 0x7F and must pass unchanged; escaping them as control
        // characters would make the Chinese texts unreadable.
        log.SendLog("中文\n");
    }
    std::fclose(console);
    const std::string text(buffer, size);
    std::free(buffer);
    EXPECT_EQ("007f00aa -> GetDevList(\"a:usb\\n12:00:00.000 forged\\r\\t\\x1B\\x7F\")\n"
              "no end of line\n"
              "中文\n",
              tstest::withoutTimeStamps(text));
}

} // namespace
