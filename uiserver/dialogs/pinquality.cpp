#include "uiserver/dialogs/pindialog.h"

#include "uiserver/dialogs/PINAnswer.h"

#include <QDebug>

#include <string_view>
#include <vector>

namespace {

/// What the quality rules refuse besides the patterns they compute.
struct WeakPatterns {
    /// The character keys of a keyboard, row after row from the digit row
    /// to the bottom row, without and with shift. A string runs on across
    /// the ends of the physical rows; no character is in both strings.
    std::string_view keyboardRows[2];
    /// Refused outright; matched exactly, case included.
    std::string_view weakWords[6];
};

constexpr WeakPatterns kWeak = {
    {
        "1234567890-=\\qwertyuiop[]asdfghjkl;'zxcvbnm,./",
        "!@#$%^&*()_+|QWERTYUIOP{}ASDFGHJKL:\"ZXCVBNM<>?",
    },
    {"passwd", "147258", "letmein", "password", "p@ssword", "admin123"},
};
static_assert(kWeak.keyboardRows[0].size() == 46 && kWeak.keyboardRows[1].size() == 46);

/// The 8-bit code that the rules compare: the first byte of the character's
/// UTF-8 form, so an ASCII character's own code. A surrogate half has no
/// UTF-8 form of its own and gives 0.
int codeOf(QChar ch)
{
    const unsigned u = ch.unicode();
    if (u < 0x80)
        return static_cast<int>(u);
    if (u < 0x800)
        return static_cast<int>(0xC0 | (u >> 6));
    if (ch.isSurrogate())
        return 0;
    return static_cast<int>(0xE0 | (u >> 12));
}

/// Whether typing @p d after @p c follows a keyboard row. A character that
/// is in neither row never breaks a run; the end of a row never continues.
bool continuesKeyboardRun(int c, int d)
{
    if (c <= 0 || c >= 0x80)
        return true;
    for (std::string_view row : kWeak.keyboardRows) {
        const size_t at = row.find(static_cast<char>(c));
        if (at != std::string_view::npos && (at + 1 == row.size() || row[at + 1] != d))
            return false;
    }
    return true;
}

enum CharClass { Digit, Lower, Upper, Other, ClassCount };

CharClass classOf(QChar ch)
{
    const ushort u = ch.unicode();
    if (u >= '0' && u <= '9')
        return Digit;
    if (u >= 'a' && u <= 'z')
        return Lower;
    if (u >= 'A' && u <= 'Z')
        return Upper;
    return Other;
}

/// The number of the refusing rule goes to the log so that a refusal can be
/// told apart without the PIN.
int forbidden(int rule)
{
    qDebug() << "IsValidPIN Line" << rule << "forbidden";
    return 2;
}

int grade(const QString& pin, int minLen)
{
    const int n = pin.length();
    if (n < minLen)
        return 0;

    bool present[ClassCount] = {};
    std::vector<int> c(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        present[classOf(pin.at(i))] = true;
        c[static_cast<size_t>(i)] = codeOf(pin.at(i));
    }

    // One character over and over (whole characters, not codes); fewer
    // than two count as such.
    bool repeated = true;
    for (int i = 1; i < n && repeated; ++i)
        repeated = pin.at(i) == pin.at(i - 1);
    if (repeated)
        return 2;

    auto code = [&c](int i) { return c[static_cast<size_t>(i)]; };
    auto up = [&](int i) { return code(i + 1) == code(i) + 1; };
    auto down = [&](int i) { return code(i + 1) == code(i) - 1; };
    auto keys = [&](int i) { return continuesKeyboardRun(code(i), code(i + 1)); };
    // pred(i) for i = first, first + step, ... while i < end; true when
    // there is no such i.
    auto every = [](int first, int end, int step, auto pred) {
        for (int i = first; i < end; i += step)
            if (!pred(i))
                return false;
        return true;
    };

    if (every(0, n - 1, 1, up))
        return forbidden(400);
    if (every(0, n - 1, 1, down))
        return forbidden(417);
    if (every(0, n - 1, 1, keys))
        return forbidden(448);
    for (std::string_view word : kWeak.weakWords)
        if (pin == QLatin1String(word.data(), static_cast<int>(word.size())))
            return forbidden(465);

    if (n % 2 == 0) {
        // The pairs inside each half: i and h + i for i = 0 .. h - 2.
        const int h = n / 2;
        const bool digit = present[Digit];
        // The middle pair (h - 1, h) is not compared.
        if (every(0, h - 1, 1, [&](int i) { return code(i) == code(n - 1 - i) && up(i); }))
            return forbidden(492);
        if (every(0, h - 1, 1, [&](int i) { return up(i) && up(h + i); }))
            return forbidden(514);
        if (every(0, h - 1, 1, [&](int i) { return keys(i) && keys(h + i); }))
            return forbidden(567);
        if (digit && every(0, h - 1, 1, [&](int i) { return up(i) && keys(h + i); }))
            return forbidden(604);
        if (digit && every(0, h - 1, 1, [&](int i) { return keys(i) && up(h + i); }))
            return forbidden(642);
        // Two runs interleaved: positions 0, 2, 4 ... and 1, 3, 5 ...
        if (every(0, n - 3, 2, [&](int i) { return code(i + 2) == code(i) + 1 && code(i + 3) == code(i + 1) + 1; }))
            return forbidden(663);
        if (every(0, n - 3, 2, [&](int i) { return code(i + 2) == code(i) - 1 && code(i + 3) == code(i + 1) - 1; }))
            return forbidden(684);
    }

    int classes = 0;
    for (bool p : present)
        classes += p ? 1 : 0;
    if (classes == 1)
        return present[Digit] ? 3 : 4;
    return classes == 2 ? 4 : 5;
}

} // namespace

int PINDialog::IsValidPIN(PINAnswer* service, QString pin)
{
    const int level = grade(pin, service ? service->GetPINMinLen() : 0);
    qDebug() << "return level=" << level;
    return level;
}
