#include "app/app_model.h"
#include "platform/file_handover.h"
#include "platform/quit_signals.h"
#include "platform/single_instance.h"
#include "storage/app_paths.h"
#include "ui/main/content_view.h"
#include "ui/main/first_paint_probe.h"
#include "ui/main/main_window.h"
#include "ui/main/tolvane_app.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTextStream>

#include <sys/prctl.h>

#include <memory>

namespace {

// The store could not be opened: say so on standard error and, on a desktop, in a dialog.
int reportStartFailure(QApplication &app, const QString &message)
{
    QTextStream(stderr) << message << "\n";
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return 1;
    auto *box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Tolvane"), message);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, &app, [] { QCoreApplication::exit(1); });
    box->open();
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    QElapsedTimer sinceMain;
    sinceMain.start();
    // The process holds the vault key and the inference server's key in memory: it writes no core
    // dump and other programs of the user may not attach to it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("tolvane"));
    // A logout, Ctrl+C or a kill end the event loop, so the quit path below runs.
    quitOnSignals(app);

    const QList<QUrl> files = handedOverUrls(app.arguments().mid(1), QDir::currentPath());
    QString dataFolder;
    try {
        dataFolder = AppPaths::supportDirectory();
    } catch (const Error &error) {
        return reportStartFailure(app, QStringLiteral("Could not open local storage: ") + error.message());
    }

    // One program per data folder: a later start hands its files to the first and ends.
    SingleInstance instance(dataFolder);
    SingleInstance::Role role = SingleInstance::Role::primary;
    try {
        role = instance.start(files);
    } catch (const Error &error) {
        // Without the lock another start could open the same store: never go on.
        QTextStream(stderr) << error.message() << "\n";
        return 1;
    }
    switch (role) {
    case SingleInstance::Role::handedOver:
        return 0;
    case SingleInstance::Role::noAnswer:
        QTextStream(stderr) << SingleInstance::noAnswerMessage << "\n";
        return 1;
    case SingleInstance::Role::primary:
        break;
    }

    TolvaneApp tolvane([] { return std::make_unique<AppModel>(); });
    QObject::connect(&instance, &SingleInstance::urlsReceived, &tolvane,
                     [&tolvane](const QList<QUrl> &urls) { tolvane.delegate().handle(urls); });
    QObject::connect(&instance, &SingleInstance::activationRequested, &tolvane, [&tolvane] {
        if (tolvane.hasModel())
            tolvane.window().raiseAndActivate();
    });
    tolvane.delegate().handle(files);
    try {
        MainWindow &window = tolvane.window();
        // Start-up benchmarks: the time to the first painted window, then quit.
        exitAfterFirstPaintIfAsked(window.contentView(), sinceMain);
        window.show();
    } catch (const Error &error) {
        // The message already reads "Could not open local storage: " + the description.
        return reportStartFailure(app, error.message());
    }
    return app.exec();
}
