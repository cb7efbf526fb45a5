// Helpers of the dialog tests: a fake controller for the PIN dialogs, typing
// into a field, a translation installed for one scope, widgets found by
// objectName and type, screenshots for a person to look at.
#pragma once

#include "uiserver/dialogs/PINAnswer.h"

#include <QApplication>
#include <QDir>
#include <QInputMethodEvent>
#include <QTest>
#include <QTranslator>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

namespace dialogtest {

/// The controller's side: limits in, answers recorded.
class FakePINService : public PINAnswer
{
public:
    int GetPINMinLen() override { return minLen; }
    int GetPINMaxLen() override { return maxLen; }
    void SetPINStatus(int status, unsigned char* encpinbuff, unsigned long encpinlen) override
    {
        statuses.push_back(status);
        record.assign(encpinbuff, encpinbuff + encpinlen);
    }

    int minLen = 6;
    int maxLen = 16;
    std::vector<int> statuses;
    std::vector<unsigned char> record;
};

/// Types @p text into @p widget: ASCII as key clicks, the rest as an input
/// method commits it (QTest has no key for it).
inline void typeText(QWidget* widget, const QString& text)
{
    for (QChar ch : text) {
        if (ch.unicode() < 0x80) {
            QTest::keyClick(widget, ch.toLatin1());
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(QString(ch));
            QApplication::sendEvent(widget, &commit);
        }
    }
}


/// Installs ":/trans.<locale>.qm" for the lifetime of the object (none for
/// an empty locale: the untranslated texts).
class ScopedTranslation
{
public:
    explicit ScopedTranslation(const QString& locale)
    {
        if (locale.isEmpty())
            return;
        m_loaded = m_translator.load(QStringLiteral(":/trans.%1.qm").arg(locale));
        EXPECT_TRUE(m_loaded) << "no translation " << locale.toStdString();
        if (m_loaded)
            QApplication::installTranslator(&m_translator);
    }
    ~ScopedTranslation()
    {
        if (m_loaded)
            QApplication::removeTranslator(&m_translator);
    }
    ScopedTranslation(const ScopedTranslation&) = delete;
    ScopedTranslation& operator=(const ScopedTranslation&) = delete;

private:
    QTranslator m_translator;
    bool m_loaded = false;
};

/// The child @p name of @p parent, which must exist with type T.
template <typename T>
T* child(QWidget* parent, const char* name)
{
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << "no " << name;
    return found;
}

/// Writes @p widget as <artifacts>/<file>.png.
inline void saveScreenshot(QWidget* widget, const QString& file)
{
    QDir().mkpath(QStringLiteral(KQ_DIALOG_ARTIFACTS));
    const QString path = QStringLiteral(KQ_DIALOG_ARTIFACTS "/%1.png").arg(file);
    EXPECT_TRUE(widget->grab().save(path, "PNG")) << path.toStdString();
}

} // namespace dialogtest
