// Helpers of the dialog tests: a translation installed for one scope,
// widgets found by objectName and type, screenshots for a person to look at.
#pragma once

#include <QApplication>
#include <QDir>
#include <QTranslator>
#include <QWidget>

#include <gtest/gtest.h>

namespace dialogtest {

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
