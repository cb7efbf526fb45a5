// The status table, Err_KQ2JT and GetErrorMsg's body, linked straight from
// bankapi_errors. This program defines the two settings they read and the
// LogA pointer they log through, and captures the log.
#include "bankapi/ErrorMessages.h"

#include "bankapi/BankState.h"
#include "common/loglibfun.h"

#include <iconv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
// Chooses the message language for GetErrorMsg: the tests get Chinese for 1 and English for every
// other value they try.
uint32_t g_uLanguage = 1;
// Switch read by Err_KQ2JT: 0 translates codes, while 1 makes it hand back its argument unchanged.
int16_t g_bKQErroMode = 0;
}

namespace {

// One entry per log call, in call order, as "tag|text". The fixture empties it around each test,
// so a test can compare the whole vector.
std::vector<std::string> g_log;

// Stands in for the library's logger. Its parameter list has to match PFN_LogA for the assignment
// below, so the two integers are accepted but left out of the captured entry.
void captureLog(const char* tag, int, int, const char* format, ...)
{
    // vsnprintf cuts a longer text at 511 characters; the lines compared in these tests are far
    // shorter.
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    g_log.push_back(std::string(tag) + "|" + text);
}

} // namespace

// Defined outside the unnamed namespace because the linked library code refers to it by name and
// needs external linkage. captureLog itself can stay local, since only its address is used.
PFN_LogA LogA = captureLog;

namespace {

constexpr uint32_t kZhCN = 1, kEnUS = 2, kZhTW = 3;

// Settings back to the library's initial values around every test.
class ErrorMessages : public ::testing::Test
{
protected:
    void SetUp() override { reset(); }
    // Resetting afterwards as well keeps a changed language or switch from reaching a later test,
    // because both are process-wide globals.
    void TearDown() override { reset(); }

    static void reset()
    {
        g_uLanguage = kZhCN;
        g_bKQErroMode = 0;
        g_log.clear();
    }

    /// GetErrorMsg in @p language with a buffer that is large enough.
    static std::string message(int code, uint32_t language)
    {
        // Set on each call and not restored, so a table of cases can mix languages in any order;
        // the fixture undoes the last value.
        g_uLanguage = language;
        char buf[600];
        // In and out parameter: the capacity goes in, and the size of the message including its
        // NUL comes back.
        int len = sizeof buf;
        const int rc = bankapi::getErrorMsg(code, buf, &len);
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The check
        // below therefore leaves early, before an unfilled buffer is read, and returns for example
        // "<-300>", which matches no expected text.
        EXPECT_EQ(0, rc) << "code " << code;
        if (rc != 0)
            return "<" + std::to_string(rc) + ">";
        // The reported length counts the NUL: "Success" has 7 characters and must give 8.
        EXPECT_EQ(std::strlen(buf) + 1, static_cast<size_t>(len));
        return buf;
    }
};

// Both columns of every row, in table order: the order is what the first-
// match lookups depend on.
TEST_F(ErrorMessages, TableHoldsItsRowsInOrder)
{
    // Each pair is bank code, then maker code. The casts are needed because a constant such as
    // 0x8010006E exceeds int32_t, and braces reject a narrowing constant.
    const int32_t rows[kErrInfoRows][2] = {
        {0, 0}, {-103, 101}, {-103, 103}, {-407, 104}, {-101, 105}, {-102, 106},
        {-210, 107}, {-401, 108}, {-221, 164}, {-304, 109}, {-306, 110}, {-200, 111},
        {-303, 113}, {-303, 114}, {-507, 115}, {-508, 116}, {-508, 117}, {-508, 118},
        {-508, 119}, {-508, 120}, {-509, 121}, {-307, 122}, {-802, 123}, {-307, 124},
        {-307, 125}, {-307, 126}, {-510, 127}, {-503, 128}, {-101, 129}, {-401, 134},
        {-401, 135}, {-401, 7}, {-504, 138}, {-404, 140}, {-404, 143}, {-400, 144},
        {-103, 145}, {-300, 146}, {-401, 1001}, {-404, 1003}, {-404, 1004}, {-701, 1005},
        {-800, 1007}, {-801, 1008}, {-500, 2005}, {-802, 2012}, {-100, 2014}, {-511, 2017},
        {-101, 2022}, {-100, int32_t(0x8010006E)}, {-102, 3001}, {-104, 3002}, {-401, 3004},
        {-305, 2019}, {-100, int32_t(0x82000001)}, {-100, 1}, {-222, int32_t(0x80000006)},
        {-105, int32_t(0x82000008)}, {-105, int32_t(0x80000A01)}, {-301, -301}, {-302, -302},
        {-109, 2023}, {-106, -106}, {-107, -107}, {-108, -108}, {-109, -109},
        {-201, -201}, {-202, -202}, {-203, -203}, {-204, -204}, {-205, -205}, {-206, -206},
        {-207, -207}, {-208, -208}, {-209, -209}, {-211, -211}, {-212, -212}, {-213, -213},
        {-214, -214}, {-215, -215}, {-216, -216}, {-217, -217}, {-218, -218}, {-219, -219},
        {-223, -223}, {-224, -224}, {-225, -225}, {-226, -226}, {-402, -402}, {-404, -404},
        {-406, -406}, {-407, -407}, {-501, -501}, {-502, -502}, {-503, -503}, {-504, -504},
        {-505, -505}, {-506, -506}, {-507, -507}, {-508, -508}, {-509, -509}, {-510, -510},
        {-511, -511}, {-512, -512}, {-513, -513}, {-514, -514}, {-515, -515}, {-516, -516},
        {-700, -700}, {-802, -802}, {-803, -803}, {-804, -804}, {-805, -805}, {-806, -806},
        {-807, -807}, {-232, -232},
    };
    // Pins the real table's size apart from kErrInfoRows. Initialisers missing from the array
    // above would compile quietly as {0, 0} pairs, so a new row needs its pair there and a new
    // count here.
    static_assert(sizeof ErrInfoTable / sizeof ErrInfoTable[0] == 116);
    for (int i = 0; i < kErrInfoRows; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(rows[i][0], ErrInfoTable[i].jtErr);
        EXPECT_EQ(rows[i][1], ErrInfoTable[i].kqErr);
    }
}

// Every message is terminated inside its field; every Chinese message is
// non-empty UTF-8 that also has a GBK form (a bank application working in
// GBK converts it), and is Chinese rather than a copied English text.
TEST_F(ErrorMessages, EveryRowHasBothMessages)
{
    // One descriptor serves all rows and is closed after the loop.
    iconv_t toGbk = iconv_open("GBK", "UTF-8");
    ASSERT_NE(reinterpret_cast<iconv_t>(-1), toGbk);
    for (int i = 0; i < kErrInfoRows; ++i) {
        const ErrInfo& row = ErrInfoTable[i];
        SCOPED_TRACE("row " + std::to_string(i) + ", bank code " + std::to_string(row.jtErr));
        // ASSERT stops the test here because the strlen and std::string below would read past the
        // field if it held no NUL.
        ASSERT_NE(nullptr, std::memchr(row.szMsgZh, 0, sizeof row.szMsgZh));
        ASSERT_NE(nullptr, std::memchr(row.szMsgEn, 0, sizeof row.szMsgEn));
        EXPECT_NE(0u, std::strlen(row.szMsgEn));

        std::string zh = row.szMsgZh;
        // Bytes of a multi-byte UTF-8 character have the top bit set, so a purely ASCII text fails
        // this check.
        EXPECT_TRUE(std::any_of(zh.begin(), zh.end(), [](char c) { return c & 0x80; }))
            << "no Chinese text: " << zh;
        // GBK never needs more bytes than UTF-8 for the same character, so a converted field fits
        // and a failure points to the text, not to a full buffer.
        char out[600];
        char* in = zh.data();
        size_t inLeft = zh.size();
        char* outPtr = out;
        size_t outLeft = sizeof out;
        // Returns the descriptor to its initial state, so a conversion that failed on one row
        // cannot affect the next.
        iconv(toGbk, nullptr, nullptr, nullptr, nullptr);
        // iconv returns -1 for malformed UTF-8 as well as for a character it cannot convert to
        // GBK. It also advances the pointers and counts, which is why they are set up afresh for
        // each row.
        EXPECT_NE(static_cast<size_t>(-1), iconv(toGbk, &in, &inLeft, &outPtr, &outLeft))
            << "not UTF-8 with a GBK form: " << zh;
    }
    iconv_close(toGbk);

    // The tries-left rows of both families carry U+FF0C and a blank.
    for (int code : {-201, -209, -211, -219}) {
        // These are the ends of both families; the last digit is the number of tries left, so -201
        // stands for one and -209 for nine.
        SCOPED_TRACE(code);
        EXPECT_NE(std::string::npos, message(code, kEnUS).find("Error\xEF\xBC\x8C "));
    }
}

// The translation: the Part's cases, the 6Bxx rule, pass-through of bank
// codes and the fall-back, first with the switch off.
TEST_F(ErrorMessages, ErrKQ2JTTranslatesMakerCodes)
{
    // The 6Bxx cases show that only bits 8 to 15 decide: 0x90006B00 gives -210, but 0x6B0000 has
    // zero there and gives -300. The -210 case proves that the bank column is matched too, as no
    // row has -210 as its maker code.
    const struct {
        int64_t code;  // written as the 32-bit value it is
        int bank;
        const char* why;
    } rows[] = {
        {0, 0, "success"},
        {106, -102, "no key"},
        {1004, -404, "buffer small"},
        {164, -221, "PIN locked"},
        {1, -100, "cancelled"},
        {0x80000A01, -105, "time-out"},
        {0x8010006E, -100, "cancelled, PC/SC code"},
        {0x82000008, -105, "time-out of the dialog"},
        {7, -401, "token manager: bad arguments"},
        {140, -404, "first -404 row of the library's codes"},
        {3001, -102, "external authentication failed"},
        {2023, -109, "not initialised"},
        {105, -101, "load failure"},
        {-213, -213, "bank code passes"},
        {-109, -109, "bank code that is also a later row's maker code"},
        {-404, -404, "bank code of several rows"},
        {-300, -300, "bank code -300"},
        {-999, -300, "negative code in no row"},
        {-210, -210, "bank code of the 107 row"},
        {5, -300, "token manager's general error"},
        {0x30, -300, "token manager's device error"},
        {112, -300, "a gap among the library's codes"},
        {0x6B00, -210, "card module: RSA padding wrong"},
        {0x90006B00, -210, "token manager: card answer 6B00"},
        {0x6B03, -210, "6Bxx with low bits set"},
        {0x6BFF, -210, "6BFF"},
        {0xFFFF6B10, -210, "any other bits"},
        {0x6A00, -300, "6A00 is no PIN failure"},
        {0x6C00, -300, "6C00 is no PIN failure"},
        {0x6B0000, -300, "6B in bits 16-23"},
        {107, -210, "maker code 107 itself"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Going through uint32_t keeps the bit pattern: 0x80000A01 arrives as -2147481087, and
        // 0xFFFF6B10 as -38128, so the 6Bxx rule must also catch negative arguments.
        EXPECT_EQ(row.bank, Err_KQ2JT(static_cast<int>(static_cast<uint32_t>(row.code))));
    }

    g_bKQErroMode = 1;
    // One or more codes for each route: table rows, the 6Bxx rule and the fall-back to -300.
    for (int code : {0, 106, 0x6B00, static_cast<int>(0x80000A01u), -999, 5}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(code, Err_KQ2JT(code)) << "the switch passes every code unchanged";
    }
}

TEST_F(ErrorMessages, ErrKQ2JTLogsEachStep)
{
    // Four routes: a match on the maker code, a match on the bank code, the 6Bxx rule, and no
    // match.
    Err_KQ2JT(106);
    Err_KQ2JT(-213);
    Err_KQ2JT(0x6B00);
    Err_KQ2JT(5);
    // A match logs entry, row and result. For 0x6B00 the row line shows 107, the code it is
    // replaced by before the lookup, and row 6. Code 5 matches nothing, so its row line is absent.
    // The row numbers shift if table rows are inserted or moved.
    const std::vector<std::string> expected = {
        "NPAPI|Err_KQ2JT: g_nRet=106(0x6a)",
        "NPAPI|iKQErr=106(0x6a), ErrInfoTable[5].jtErr=-102(0xffffff9a)",
        "NPAPI|Err_KQ2JT: return -102(0xffffff9a)",
        "NPAPI|Err_KQ2JT: g_nRet=-213(0xffffff2b)",
        "NPAPI|iKQErr=-213(0xffffff2b), ErrInfoTable[77].jtErr=-213(0xffffff2b)",
        "NPAPI|Err_KQ2JT: return -213(0xffffff2b)",
        "NPAPI|Err_KQ2JT: g_nRet=27392(0x6b00)",
        "NPAPI|iKQErr=107(0x6b), ErrInfoTable[6].jtErr=-210(0xffffff2e)",
        "NPAPI|Err_KQ2JT: return -210(0xffffff2e)",
        "NPAPI|Err_KQ2JT: g_nRet=5(0x5)",
        "NPAPI|Err_KQ2JT: return -300(0xfffffed4)",
    };
    EXPECT_EQ(expected, g_log);

    g_log.clear();
    g_bKQErroMode = 1;
    Err_KQ2JT(106);
    // With the switch on, only the entry line is logged: no row and no return line.
    EXPECT_EQ(std::vector<std::string>{"NPAPI|Err_KQ2JT: g_nRet=106(0x6a)"}, g_log);
}

// Messages by language: the first row of a bank code speaks for it; only
// zh_CN gives Chinese.
TEST_F(ErrorMessages, GetErrorMsgByLanguage)
{
    // Code -109 shows the first-match rule: rows 61 and 65 both carry it, and row 61 must supply
    // the text. Languages 0 and 7 show that an unknown setting falls to English.
    const struct {
        int code;
        uint32_t language;
        const char* text;
    } rows[] = {
        {0, kZhCN, "成功"},
        {0, kEnUS, "Success"},
        {0, kZhTW, "Success"},
        {-100, kZhCN, "用户取消操作。"},
        {-100, kEnUS, "Cancel Sign"},
        {-101, kZhCN, "没有成功安装驱动，请重新安装驱动。"},
        {-102, kZhCN, "没有插入UKey，请插入UKey。"},
        {-103, kZhCN, "UKey连接不上，请插入UKey，确保UKey连接。"},
        {-103, kEnUS, "Open Device Error"},
        {-104, kZhCN, "插入了多个同款UKey ，请拔掉其余UKey到只剩一支。"},
        {-105, kZhCN, "用户按键超时。"},
        {-109, kZhCN, "动态库未初始化,请执行Initialize。"},
        {-109, kEnUS, "Lib hasn't initialized, please call Initialize"},
        {-109, kZhTW, "Lib hasn't initialized, please call Initialize"},
        {-200, kZhCN, "修改密码失败。"},
        {-201, kZhCN, "原密码输入有误，您还有1次机会"},
        {-205, kZhCN, "原密码输入有误，您还有5次机会"},
        {-209, kZhCN, "原密码输入有误，您还有9次机会"},
        {-204, kEnUS, "Modify Pin Error， 4 time left"},
        {-210, kZhCN, "密码认证失败。"},
        {-210, kEnUS, "Verify Pin Error"},
        {-211, kZhCN, "密码认证失败，您还有1次机会"},
        {-219, kZhCN, "密码认证失败，您还有9次机会"},
        {-212, kEnUS, "Verify Pin Error， 2 times left"},
        {-221, kZhCN, "UKey已被锁定，请至我行柜面解锁。"},
        {-232, kZhCN, "设置驱动层交易PIN码缓存计数标志失败。"},
        {-232, kEnUS, "Set PIN Cache Flag Failed"},
        {-300, kZhCN, "其他错误。"},
        {-401, kZhCN, "输入参数错误。"},
        {-401, kEnUS, "Param Error"},
        {-404, kZhCN, "存储空间不足"},
        {-404, kEnUS, "Malloc Error"},
        {-500, kZhCN, "对应证书不存在，请至我行柜面重新制证。"},
        {-802, kZhCN, "签名失败。"},
        {-802, kEnUS, "Sign Error"},
        {-807, kEnUS, "Trade Sign Failed"},
        {-300, 0, "Other Error"},
        {-300, 7, "Other Error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + " in language " + std::to_string(row.language));
        EXPECT_EQ(row.text, message(row.code, row.language));
    }
}

// The buffer rule, the NULL length, and codes no row carries.
TEST_F(ErrorMessages, GetErrorMsgBufferRule)
{
    const std::string text = "Malloc Error";
    // 12 characters and the NUL make 13, so the cases below try 12, 13 and 63.
    const int needed = static_cast<int>(text.size()) + 1;
    g_uLanguage = kEnUS;

    int len = 12345;
    // A null buffer is a size query: it succeeds whatever length was passed in and overwrites it
    // with the size needed.
    EXPECT_EQ(0, bankapi::getErrorMsg(-404, nullptr, &len));
    EXPECT_EQ(needed, len);

    // The -404 expected as a result means the buffer is too small; it merely equals the code whose
    // message is requested.
    const struct {
        int given;
        int rc;
        bool written;
    } rows[] = {
        {needed - 1, -404, false},
        {0, -404, false},
        {-1, -404, false},  // the length is signed
        {needed, 0, true},
        {needed + 50, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("given " + std::to_string(row.given));
        char buf[64];
        // The fill makes any written byte visible, both in a refused call and past the end of a
        // copied message.
        std::memset(buf, 'x', sizeof buf);
        len = row.given;
        EXPECT_EQ(row.rc, bankapi::getErrorMsg(-404, buf, &len));
        // The needed size is reported on refusal too, so a caller can allocate and call again.
        EXPECT_EQ(needed, len);
        if (row.written) {
            EXPECT_EQ(text, std::string(buf));
            EXPECT_EQ('x', buf[needed]) << "nothing past the NUL";
        } else {
            EXPECT_EQ('x', buf[0]);
        }
    }

    char buf[8] = "keep";
    // Without a length pointer the call is refused as a bad argument, with or without a buffer.
    EXPECT_EQ(-401, bankapi::getErrorMsg(-404, buf, nullptr));
    EXPECT_EQ(-401, bankapi::getErrorMsg(-404, nullptr, nullptr));
    EXPECT_STREQ("keep", buf);

    // Maker codes are no bank codes: GetErrorMsg does not translate.
    for (int code : {-999, 106, 0x6B00, 1, 5}) {
        SCOPED_TRACE(code);
        // An arbitrary marker: a code that no row carries must leave both the length and the
        // buffer as they were.
        len = 77;
        EXPECT_EQ(-300, bankapi::getErrorMsg(code, buf, &len));
        EXPECT_EQ(77, len);
        EXPECT_STREQ("keep", buf);
    }
}

} // namespace
