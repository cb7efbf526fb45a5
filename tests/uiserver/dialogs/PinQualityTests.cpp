// PINDialog::IsValidPIN: the level of each kind of PIN and the log line that
// names the refusing rule (and never the PIN).
#include "uiserver/dialogs/PINAnswer.h"
#include "uiserver/dialogs/pindialog.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

namespace {

/// Only the minimum length matters to the rules.
class MinLength : public PINAnswer
{
public:
    explicit MinLength(int minLen)
        : m_minLen(minLen)
    {
    }
    int GetPINMinLen() override { return m_minLen; }
    int GetPINMaxLen() override { return 16; }
    void SetPINStatus(int, unsigned char*, unsigned long) override { ADD_FAILURE() << "not for the rules"; }

private:
    int m_minLen;
};

/// The Qt messages written while it lives.
class CapturedLog
{
public:
    CapturedLog()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&CapturedLog::handler);
    }
    ~CapturedLog() { qInstallMessageHandler(m_previous); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    QStringList lines() const { return s_lines; }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text) { s_lines << text; }

    static QStringList s_lines;
    QtMessageHandler m_previous;
};

QStringList CapturedLog::s_lines;

struct Row {
    const char* pin; // UTF-8
    int level;
    int rule; // the "forbidden" line, 0 for none
    int minLen = 6;
};

/// Checks the level and the exact log lines of one call.
void expectGrade(const Row& row)
{
    const QString pin = QString::fromUtf8(row.pin);
    SCOPED_TRACE(std::string(row.pin) + " (minimum " + std::to_string(row.minLen) + ")");
    MinLength service(row.minLen);
    CapturedLog log;
    EXPECT_EQ(PINDialog::IsValidPIN(&service, pin), row.level);
    QStringList expected;
    if (row.rule != 0)
        expected << QStringLiteral("IsValidPIN Line %1 forbidden").arg(row.rule);
    expected << QStringLiteral("return level= %1").arg(row.level);
    EXPECT_EQ(log.lines(), expected);
}

TEST(PinQuality, EachPatternGetsItsLevelAndNamesItsRule)
{
    const Row rows[] = {
        // Length: one short of the minimum, whatever the characters.
        {"12345", 0, 0},
        {"kX7m!", 0, 0},
        {"kX7", 5, 0, 3},
        // One repeated character: refused without a rule line.
        {"111111", 2, 0},
        {"a", 2, 0, 0},
        {"", 2, 0, 0},
        // Runs up and down the codes.
        {"123456", 2, 400},
        {"abcdef", 2, 400},
        {"654321", 2, 417},
        // Along a keyboard row, with shift, and across a row's end.
        {"qwerty", 2, 448},
        {"QWERTY", 2, 448},
        {"p[]asd", 2, 448},
        {"90-=\\q", 2, 448},
        {"ytrewq", 4, 0},
        {"qWeRtY", 4, 0},
        // Characters in neither row never break a run.
        {"密码密码12", 2, 448},
        {"`~`~`~", 2, 448},
        // Halves: mirrored (the middle pair not compared), both ascending,
        // both along the keys, ascending then keys (only with a digit).
        {"123321", 2, 492},
        {"123x21", 2, 492},
        {"a1", 2, 492, 2},
        {"123567", 2, 514},
        {"123qwe", 2, 567},
        {"abc890", 2, 604},
        {"abcqwe", 4, 0},
        {"1a2b3c", 2, 663},
        {"3c2b1a", 2, 684},
        // Accepted, graded by character classes; odd lengths skip the halves.
        {"135792", 3, 0},
        {"1357924", 3, 0},
        {"kxmvpz", 4, 0},
        {"kx7mv3", 4, 0},
        {"kX7mV3", 5, 0},
        {"k!7m#3", 5, 0},
        {"密码a1b2", 5, 0},
    };
    for (const Row& row : rows)
        expectGrade(row);
}

// The codes compared are the first bytes of the characters' UTF-8 forms:
// these six step from C3 to C8 (their Latin-1 codes would not), and a
// character beyond the 16-bit range is two halves that give 0 each, which
// no keyboard row holds.
TEST(PinQuality, CharactersOutsideAsciiCompareByTheirFirstUtf8Byte)
{
    const Row rows[] = {
        {"\u00c0\u0100\u0140\u0180\u01c0\u0200", 2, 400},
        {"\U0001F600\U0001F600\U0001F600", 2, 448},
        // Six characters that all give E5: no repeat, since whole
        // characters are compared there, but a run along the keys.
        {"\u5bc6\u5c06\u5bc6\u5c06\u5bc6\u5c06", 2, 448},
    };
    for (const Row& row : rows)
        expectGrade(row);
}

TEST(PinQuality, WeakWordsAreRefusedOnlyExactly)
{
    struct Word {
        const char* weak;
        const char* capital; // the same with one capital, nullptr for digits
        int graded;
    };
    const Word words[] = {
        {"passwd", "Passwd", 4},
        {"147258", nullptr, 0},
        {"letmein", "letMein", 4},
        {"password", "passWord", 4},
        {"p@ssword", "P@ssword", 5},
        {"admin123", "Admin123", 5},
    };
    for (const Word& word : words) {
        expectGrade({word.weak, 2, 465});
        if (word.capital)
            expectGrade({word.capital, word.graded, 0});
    }
}

TEST(PinQuality, TheMinimumIsReadAtEveryCall)
{
    MinLength six(6), eight(8);
    CapturedLog log;
    EXPECT_EQ(PINDialog::IsValidPIN(&six, "kX7mV3"), 5);
    EXPECT_EQ(PINDialog::IsValidPIN(&eight, "kX7mV3"), 0);
    EXPECT_EQ(PINDialog::IsValidPIN(&eight, "kX7mV3#q"), 5);
}

} // namespace
