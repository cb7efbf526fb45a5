/*
 * Runs a keyboard of digit, letter and punctuation keys, each group shuffled within itself, with
 * shift applied to all three. Presses pass from eventFilter through on_key_pressed to pressKey,
 * which emits a signal or flips shiftFlag and has the keys relabelled. A key types what its label
 * shows, so the labels must be refreshed whenever an order or shiftFlag changes.
 */
#include "uiserver/softkeyboard/softkeyboard.h"

#include "uiserver/softkeyboard/KeyGroups.h"
#include "ui_softkeyboard.h"

#include <QLabel>

namespace {

// A key keeps its index in the normal and the shifted map, so each digit
// and punctuation key pairs its characters as a US keyboard does.
const QString normalNumberMap = QStringLiteral("0123456789");
const QString shiftNumberMap = QStringLiteral(")!@#$%^&*(");
const QString normalCharMap = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
const QString shiftCharMap = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
const QString normalNoteMap = QStringLiteral("`-=[]\\;',./");
// Both punctuation maps hold eleven characters once the escapes are resolved, matching noteOrder.
// Index 5 is the backslash above and "|" here.
const QString shiftNoteMap = QStringLiteral("~_+{}|:\"<>?");

using softkeys::Group;

} // namespace

SoftKeyboard::SoftKeyboard(float scale, QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::SoftKeyboard)
    , numberOrder{}
    , charOrder{}
    , noteOrder{}
    , shiftFlag(false)
{
    ui->setupUi(this);
    ResizeWithScale(scale);
    for (QLabel* key : softkeys::watchOrder(this, true))
        key->installEventFilter(this);
    shiftFlag = false;
    softkeys::seedWithTime();
    randomSoftKeyboard();
}

SoftKeyboard::~SoftKeyboard()
{
    delete ui;
}

void SoftKeyboard::ResizeWithScale(float scale)
{
    softkeys::scale(this, softkeys::scaleOrder(this, true), scale);
}

void SoftKeyboard::randomSoftKeyboard()
{
    softkeys::shuffle(numberOrder, 10);
    softkeys::shuffle(charOrder, 26);
    // The count must equal the size of noteOrder and the length of both punctuation maps, since
    // every number below it is used as an index.
    softkeys::shuffle(noteOrder, 11);
    refreshSoftKeyboard();
}

void SoftKeyboard::refreshSoftKeyboard()
{
    softkeys::relabel(softkeys::keys(this, Group::Letters, 26), charOrder,
                      shiftFlag ? shiftCharMap : normalCharMap);
    // Shift swaps the map but keeps the order, so keys stay in place: a key whose order entry is 2
    // shows "2", then "@".
    softkeys::relabel(softkeys::keys(this, Group::Digits, 10), numberOrder,
                      shiftFlag ? shiftNumberMap : normalNumberMap);
    softkeys::relabel(softkeys::keys(this, Group::Punctuation, 11), noteOrder,
                      shiftFlag ? shiftNoteMap : normalNoteMap);
}

bool SoftKeyboard::eventFilter(QObject* watched, QEvent* event)
{
    if (softkeys::isLeftPressOnKey(this, watched, event))
        on_key_pressed(watched);
    // The label still gets its press.
    return QWidget::eventFilter(watched, event);
}

void SoftKeyboard::on_key_pressed(QObject* key)
{
    softkeys::pressKey(this, key, shiftFlag);
}
