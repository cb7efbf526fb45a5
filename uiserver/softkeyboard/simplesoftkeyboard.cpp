/*
 * Runs a keyboard of 26 letter and ten digit keys in shuffled order, leaving lookup, shuffling and
 * labelling to softkeys. A press on a label reaches eventFilter, then on_key_pressed and pressKey,
 * which emits a signal or flips shiftFlag and calls back refreshSoftKeyboard. The labels are
 * derived from the order arrays and shiftFlag, so a change to these shows only after
 * refreshSoftKeyboard.
 */
#include "uiserver/softkeyboard/simplesoftkeyboard.h"

#include "uiserver/softkeyboard/KeyGroups.h"
#include "ui_simplesoftkeyboard.h"

#include <QLabel>

namespace {

const QString normalNumberMap = QStringLiteral("0123456789");
const QString normalCharMap = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
const QString shiftCharMap = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");

using softkeys::Group;

} // namespace

SimpleSoftKeyboard::SimpleSoftKeyboard(float scale, QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::SimpleSoftKeyboard)
    , numberOrder{}
    , charOrder{}
    , shiftFlag(false)
{
    ui->setupUi(this);
    ResizeWithScale(scale);
    for (QLabel* key : softkeys::watchOrder(this, false))
        key->installEventFilter(this);
    shiftFlag = false;
    softkeys::seedWithTime();
    // Comes after setupUi, which creates the labels it fills, and after seeding, which determines
    // its draws.
    randomSoftKeyboard();
}

SimpleSoftKeyboard::~SimpleSoftKeyboard()
{
    delete ui;
}

void SimpleSoftKeyboard::ResizeWithScale(float scale)
{
    softkeys::scale(this, softkeys::scaleOrder(this, false), scale);
}

void SimpleSoftKeyboard::randomSoftKeyboard()
{
    // Digits draw first, then letters; swapping the calls changes the layout a given seed
    // produces.
    softkeys::shuffle(numberOrder, 10);
    softkeys::shuffle(charOrder, 26);
    refreshSoftKeyboard();
}

void SimpleSoftKeyboard::refreshSoftKeyboard()
{
    // Shift changes the letters only: there are no shifted digits here.
    softkeys::relabel(softkeys::keys(this, Group::Letters, 26), charOrder,
                      shiftFlag ? shiftCharMap : normalCharMap);
    softkeys::relabel(softkeys::keys(this, Group::Digits, 10), numberOrder, normalNumberMap);
}

bool SimpleSoftKeyboard::eventFilter(QObject* watched, QEvent* event)
{
    if (softkeys::isLeftPressOnKey(this, watched, event))
        on_key_pressed(watched);
    // The label still gets its press.
    return QWidget::eventFilter(watched, event);
}

void SimpleSoftKeyboard::on_key_pressed(QObject* key)
{
    softkeys::pressKey(this, key, shiftFlag);
}
