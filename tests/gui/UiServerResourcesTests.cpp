// The UI server's resource file uiserver.rcc and configuration file
// KQUIConf.ini, as staged: what the server reads from them is there and
// readable with the Qt classes the server reads it with.
#include "tests/support/StagedTree.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QResource>
#include <QSettings>
#include <QTranslator>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace {

const char* const kLocales[] = {"zh_CN", "zh_TW", "en"};

/// (context, source text) -> translation, as a .ts file gives them.
using Catalogue = std::map<std::pair<QString, QString>, QString>;

/// Reads a .ts file; @p unfinished counts the messages not marked done.
Catalogue readCatalogue(const QString& path, int& unfinished)
{
    Catalogue catalogue;
    unfinished = 0;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return catalogue;
    QXmlStreamReader xml(&file);
    QString context, source;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("TS") || xml.name() == QLatin1String("context")
            || xml.name() == QLatin1String("message"))
            continue; // step inside
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            if (!xml.attributes().value("type").isEmpty())
                ++unfinished;
            catalogue[{context, source}] = xml.readElementText();
        } else {
            xml.skipCurrentElement();
        }
    }
    EXPECT_FALSE(xml.hasError()) << path.toStdString() << ": " << xml.errorString().toStdString();
    return catalogue;
}

QString tsPath(const char* locale)
{
    return QString(KQ_UISERVER_SOURCE_DIR "/trans.%1.ts").arg(locale);
}

class UiServerResources : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_registered = QResource::registerResource(
            QString::fromStdString(kqtest::StagedTree::toolsDir() + "uiserver.rcc"));
    }
    static void TearDownTestSuite()
    {
        QResource::unregisterResource(
            QString::fromStdString(kqtest::StagedTree::toolsDir() + "uiserver.rcc"));
    }
    void SetUp() override { ASSERT_TRUE(s_registered) << "uiserver.rcc is missing or not a resource file"; }

    static bool s_registered;
};

bool UiServerResources::s_registered = false;

TEST_F(UiServerResources, ProtectedSettingsHoldTheServerKeys)
{
    QSettings settings(":/protectedconf.ini", QSettings::IniFormat);
    ASSERT_EQ(settings.status(), QSettings::NoError);
    EXPECT_EQ(settings.value("softkeyboard").toString(), "simple");
    EXPECT_EQ(settings.value("UIServer/keepaliveseconds").toString(), "300");
    EXPECT_EQ(settings.value("UIServer/timeoutseconds").toString(), "0");
    EXPECT_EQ(settings.allKeys().size(), 3) << settings.allKeys().join(", ").toStdString();
}

// The server installs the *.qm files at the resource root by locale name.
TEST_F(UiServerResources, RootHoldsOneTranslationPerLocale)
{
    QStringList expected;
    for (const char* locale : kLocales)
        expected << QString("trans.%1.qm").arg(locale);
    expected.sort();
    QStringList found = QDir(":/").entryList({"*.qm"}, QDir::Files);
    found.sort();
    EXPECT_EQ(found, expected);
}

// One text of each context, looked up exactly as the dialogs' tr() does.
TEST_F(UiServerResources, TranslationsAnswerEachContext)
{
    struct Row { const char* locale; const char* context; const char* source; const char* text; };
    const Row rows[] = {
        {"zh_CN", "FIFO_Service", "USBKey password error", "USBKey密码错误"},
        {"zh_CN", "VerifyPINDialog", "OK", "确定"},
        {"zh_CN", "MessageDialog", "Change PIN Failed", "密码修改失败"},
        {"zh_TW", "FIFO_Service", "There are %1 times remaining", "您還有%1次重試機會"},
        {"zh_TW", "VerifyPINDialog", "Verify USBKey password", "驗證USBKey密碼"},
        {"zh_TW", "MessageDialog", "启衡证书管理工具", "啟衡證書管理工具"},
        {"en", "FIFO_Service", "Default PIN Is Forbidden", "The default PIN is not allowed"},
        {"en", "VerifyPINDialog", "Input User Pin:", "Enter the user PIN (%1 to %2 characters):"},
        {"en", "MessageDialog", "Title_ChangePIN", "Change PIN"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.locale) + " " + row.context + " " + row.source);
        QTranslator translator;
        ASSERT_TRUE(translator.load(QString(":/trans.%1.qm").arg(row.locale)));
        EXPECT_EQ(translator.translate(row.context, row.source), QString::fromUtf8(row.text));
    }
}

// Every catalogue translates the same texts, completely, and the .qm in the
// resource file says what its .ts says.
TEST_F(UiServerResources, CataloguesAreCompleteAndMatchTheirSources)
{
    int unfinished = 0;
    const Catalogue reference = readCatalogue(tsPath(kLocales[0]), unfinished);
    ASSERT_GE(reference.size(), 20u);
    for (const char* locale : kLocales) {
        SCOPED_TRACE(locale);
        const Catalogue catalogue = readCatalogue(tsPath(locale), unfinished);
        EXPECT_EQ(unfinished, 0);
        QTranslator translator;
        ASSERT_TRUE(translator.load(QString(":/trans.%1.qm").arg(locale)));
        for (const auto& [key, translation] : catalogue) {
            const auto& [context, source] = key;
            SCOPED_TRACE((context + " / " + source).toStdString());
            EXPECT_EQ(reference.count(key), 1u) << "not in the zh_CN catalogue";
            EXPECT_FALSE(translation.isEmpty());
            EXPECT_EQ(translator.translate(context.toUtf8().constData(), source.toUtf8().constData()),
                      translation);
            // A place marker of the source that the translation drops would
            // show a number nowhere.
            const QRegularExpression marker("%\\d");
            for (auto it = marker.globalMatch(source); it.hasNext();)
                EXPECT_TRUE(translation.contains(it.next().captured()));
        }
        EXPECT_EQ(catalogue.size(), reference.size());
        // The verify-PIN prompts take the PIN lengths in %1 and %2.
        for (const char* prompt : {"Input User Pin:", "Input Admin Pin:"}) {
            const QString text = catalogue.count({"VerifyPINDialog", prompt})
                ? catalogue.at({"VerifyPINDialog", prompt}) : QString();
            EXPECT_TRUE(text.contains("%1") && text.contains("%2")) << prompt;
        }
    }
}

TEST_F(UiServerResources, PicturesAreDrawn)
{
    for (const char* name : {"logo.png", "logo.ico", "close.png", "success.png", "warning.png"}) {
        SCOPED_TRACE(name);
        const QImage image(QString(":/images/") + name);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), image.height());
        EXPECT_GE(image.width(), 16);
        EXPECT_LE(image.width(), 256);
        // Shapes on a transparent ground: neither blank nor a full square of
        // one colour.
        const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
        bool transparent = false, opaque = false;
        for (int y = 0; y < argb.height(); ++y)
            for (int x = 0; x < argb.width(); ++x) {
                const int alpha = qAlpha(argb.pixel(x, y));
                transparent = transparent || alpha == 0;
                opaque = opaque || alpha == 255;
            }
        EXPECT_TRUE(transparent && opaque);
    }
}

TEST(UiServerConfiguration, StagedConfigurationPointsAtTheStagedLibraries)
{
    const QString path = QString::fromStdString(kqtest::StagedTree::toolsDir() + "KQUIConf.ini");
    ASSERT_TRUE(QFile::exists(path));
    QSettings settings(path, QSettings::IniFormat);
    const QString safePath = settings.value("SAFEPATH").toString();
    // The server glues library file names onto the value as it is.
    EXPECT_EQ(safePath.toStdString(), kqtest::StagedTree::libDir());
    EXPECT_TRUE(QDir(safePath).exists());
}

} // namespace
