// A second program for the platform tests, which need real processes: one instance per data
// folder is decided between processes, signals end a process, and QMimeDatabase reads the MIME
// folders once per process. It prints what happens, one line at a time, flushed at once.
//
//   single_instance_peer start <data folder> [argument...]
//       starts as the program does, the arguments read as handed-over files against the working
//       directory; prints "role primary", "role handedOver" or "role noAnswer" (then exits 1 with
//       the program's message). A primary prints "urls <JSON array>" and "activated" for what
//       later starts send, until a quit signal ends it with "quit".
//   single_instance_peer quit <delay ms>
//       prints "ready" once the quit signals are set up, then keeps busy for the delay before its
//       event loop runs; prints "about to quit" from aboutToQuit.
//   single_instance_peer mime <file name...>
//       prints the MIME type QMimeDatabase gives each name by its extension, one a line.

#include "platform/file_handover.h"
#include "platform/quit_signals.h"
#include "platform/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QThread>

#include <cstdio>

namespace {

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

int start(QCoreApplication &app, const QString &dataFolder, const QStringList &arguments)
{
    quitOnSignals(app);
    SingleInstance instance(dataFolder);
    const SingleInstance::Role role = instance.start(handedOverUrls(arguments, QDir::currentPath()));
    switch (role) {
    case SingleInstance::Role::handedOver:
        say(QStringLiteral("role handedOver"));
        return 0;
    case SingleInstance::Role::noAnswer:
        say(QStringLiteral("role noAnswer"));
        std::fprintf(stderr, "%s\n", SingleInstance::noAnswerMessage);
        return 1;
    case SingleInstance::Role::primary:
        break;
    }
    QObject::connect(&instance, &SingleInstance::urlsReceived, [](const QList<QUrl> &urls) {
        QJsonArray texts;
        for (const QUrl &url : urls)
            texts.append(url.toString(QUrl::FullyEncoded));
        say(QStringLiteral("urls ") + QString::fromUtf8(QJsonDocument(texts).toJson(QJsonDocument::Compact)));
    });
    QObject::connect(&instance, &SingleInstance::activationRequested, [] { say(QStringLiteral("activated")); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { say(QStringLiteral("quit")); });
    say(QStringLiteral("role primary"));
    return app.exec();
}

int quit(QCoreApplication &app, int delayMs)
{
    quitOnSignals(app);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { say(QStringLiteral("about to quit")); });
    say(QStringLiteral("ready"));
    QThread::msleep(delayMs);
    return app.exec();
}

int mime(const QStringList &names)
{
    const QMimeDatabase database;
    for (const QString &name : names)
        say(database.mimeTypeForFile(name, QMimeDatabase::MatchExtension).name());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    const QString mode = arguments.value(0);
    if (mode == QLatin1String("start") && arguments.size() >= 2)
        return start(app, arguments.at(1), arguments.mid(2));
    if (mode == QLatin1String("quit") && arguments.size() == 2)
        return quit(app, arguments.at(1).toInt());
    if (mode == QLatin1String("mime"))
        return mime(arguments.mid(1));
    std::fprintf(stderr, "usage: single_instance_peer start <data folder> [file...] | quit <delay ms> | mime <name...>\n");
    return 2;
}
