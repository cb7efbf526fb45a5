// The translation the controller installs: the system language, the
// configured transfile, a temporary language set by a request.
#include "ControllerFixture.h"

#include "clientlibs/uiapi/ui_protocol.h"
#include "uiserver/dialogs/verifypindialog.h"

#include <QFile>
#include <QLabel>

namespace ctltest {
namespace {

constexpr uint32_t kSuccess = UI_SUCCESS;

class LanguageTest : public ControllerTest
{
protected:
    /// A new connection that sets language @p id.
    void setLanguage(uint32_t id)
    {
        auto client = session();
        EXPECT_EQ(client->request(REQ_SET_LANGUAGE, u32(id)).code, kSuccess);
    }

    bool installedBecomes(const QString& file)
    {
        return pumpUntil([&] { return m_service->installedTranslation() == file; }, 10);
    }

    /// Title and prompt of a user-PIN dialog shown in a new session.
    std::pair<QString, QString> userPINTexts()
    {
        auto client = session();
        EXPECT_EQ(client->request(REQ_PIN_Show, u32(0)).code, kSuccess);
        pumpUntil([this] {
            return m_service->verifyPINDialog() != nullptr && m_service->verifyPINDialog()->isVisible();
        });
        VerifyPINDialog* d = m_service->verifyPINDialog();
        EXPECT_NE(d, nullptr);
        if (d == nullptr)
            return {};
        const std::pair<QString, QString> texts{
            d->findChild<QLabel*>(QStringLiteral("label_title"))->text(),
            d->findChild<QLabel*>(QStringLiteral("label_oldPin"))->text()};
        // The end of the connection removes the dialog; the next question
        // must not find this one.
        client.reset();
        EXPECT_TRUE(pumpUntil([this] { return m_service->verifyPINDialog() == nullptr; }));
        return texts;
    }
};

TEST_F(LanguageTest, ATemporaryLanguageHoldsAcrossSessionsUntilIdZero)
{
    m_tree.writeWorkingConf();
    ASSERT_TRUE(start());
    // LANG=zh_CN.UTF-8 for this process.
    EXPECT_EQ(m_service->installedTranslation(), QStringLiteral(":/trans.zh_CN.qm"));

    setLanguage(2);
    EXPECT_TRUE(installedBecomes(QStringLiteral(":/trans.en.qm")));
    // The refresh of the next session keeps it.
    const auto english = userPINTexts();
    EXPECT_EQ(english.first, QStringLiteral("Verify USBKey password"));
    EXPECT_EQ(english.second, QStringLiteral("Enter the user PIN (6 to 8 characters):"));
    EXPECT_EQ(m_service->installedTranslation(), QStringLiteral(":/trans.en.qm"));

    setLanguage(3);
    EXPECT_TRUE(installedBecomes(QStringLiteral(":/trans.zh_TW.qm")));

    setLanguage(0);
    EXPECT_TRUE(installedBecomes(QStringLiteral(":/trans.zh_CN.qm")));
    EXPECT_EQ(userPINTexts().first, QString::fromUtf8("验证USBKey密码"));
}

TEST_F(LanguageTest, TransfileWinsOverTheSystemLanguageButNotOverATemporaryOne)
{
    m_tree.writeWorkingConf("transfile=:/trans.en.qm\n");
    ASSERT_TRUE(start());
    EXPECT_EQ(m_service->installedTranslation(), QStringLiteral(":/trans.en.qm"));

    setLanguage(3);
    EXPECT_TRUE(installedBecomes(QStringLiteral(":/trans.zh_TW.qm")));
    EXPECT_EQ(userPINTexts().first, QString::fromUtf8("驗證USBKey密碼"));

    setLanguage(0);
    EXPECT_TRUE(installedBecomes(QStringLiteral(":/trans.en.qm")));
}

TEST_F(LanguageTest, ATransfileOutsideTheResourceIsNotLoaded)
{
    m_tree.writeWorkingConf();
    ASSERT_TRUE(start());
    ASSERT_EQ(m_service->installedTranslation(), QStringLiteral(":/trans.zh_CN.qm"));

    // A real translation file, but on disk; and one the resource lacks.
    const QString onDisk = QString::fromStdString(m_tree.root()) + QStringLiteral("trans.en.qm");
    ASSERT_TRUE(QFile::copy(QStringLiteral(":/trans.en.qm"), onDisk));
    for (const QString& file : {onDisk, QStringLiteral(":/trans.fr.qm")}) {
        SCOPED_TRACE(file.toStdString());
        // Changed while the server runs: every refresh reads the file anew.
        m_tree.writeWorkingConf("transfile=" + file.toStdString() + "\n");
        const size_t from = capturedLog().size();
        const auto texts = userPINTexts();
        EXPECT_TRUE(logged("loadedtransfile= \"" + file.toStdString() + "\"", from))
            << "the refresh did not read the changed transfile";
        EXPECT_EQ(m_service->installedTranslation(), QStringLiteral(":/trans.zh_CN.qm"));
        EXPECT_EQ(texts.first, QString::fromUtf8("验证USBKey密码"));
    }
}

// Run with KQTEST_SYSTEM_LOCALE_C set (ctest does): the system locale is C,
// LANG is zh_TW.UTF-8.
class SystemLocaleC : public LanguageTest
{
protected:
    void SetUp() override
    {
        if (!qEnvironmentVariableIsSet("KQTEST_SYSTEM_LOCALE_C"))
            GTEST_SKIP() << "needs KQTEST_SYSTEM_LOCALE_C at process start";
        LanguageTest::SetUp();
    }
};

TEST_F(SystemLocaleC, LangNamesTheLanguage)
{
    m_tree.writeWorkingConf();
    ASSERT_TRUE(start());
    EXPECT_EQ(m_service->installedTranslation(), QStringLiteral(":/trans.zh_TW.qm"));
    EXPECT_EQ(userPINTexts().first, QString::fromUtf8("驗證USBKey密碼"));
}

TEST_F(SystemLocaleC, TransfileWinsOverLang)
{
    m_tree.writeWorkingConf("transfile=:/trans.en.qm\n");
    ASSERT_TRUE(start());
    EXPECT_EQ(m_service->installedTranslation(), QStringLiteral(":/trans.en.qm"));
}

} // namespace
} // namespace ctltest
