// KQUIServer_kmpv: the UI server. One per machine; the UI client library
// starts it (through ui.sh) when a UI session finds nobody listening.
#include "uiserver/UI_Service.h"
#include "uiserver/printlogtofile.h"

#include <QApplication>
#include <QDebug>
#include <QDesktopWidget>
#include <QResource>
#include <QTextCodec>

int main(int argc, char* argv[])
{
    // Dialog sizes follow the desktop's DPI through the scale below; Qt's
    // own scaling would apply it twice.
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    QApplication app(argc, argv);
    // The dialogs come and go; the server lives on without any.
    QApplication::setQuitOnLastWindowClosed(false);
    qInstallMessageHandler(printlogtofile);

    const QString resource = QCoreApplication::applicationDirPath() + "/uiserver.rcc";
    qDebug() << resource;
    QResource::registerResource(resource);

    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    const float scale = static_cast<float>(QApplication::desktop()->logicalDpiX() / 96.0);

    QCoreApplication::addLibraryPath(QCoreApplication::applicationDirPath() + "/plugins/");

    int code = 0;
    {
        UI_Service service(scale);
        code = QApplication::exec();
    }
    // Dialogs removed by the last answers are still queued for deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QResource::unregisterResource(resource);
    return code;
}
