// A stand-in for the application as the parent of a helper, for the tests of what happens to
// the helper when the application is killed. It starts the helper the way the application
// does and then waits to be killed:
//   helper_parent qprocess <program> [arguments...]   through QProcess and ChildProcess::prepare
//   helper_parent run <program> <input file>          through ChildProcess::run, from a worker thread
// It prints "started" on a line once the helper is on its way.
#include "support/child_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <cstdio>
#include <thread>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    QProcess process;
    if (args.at(1) == QLatin1String("qprocess")) {
        process.setProgram(args.at(2));
        process.setArguments(args.mid(3));
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        ChildProcess::prepare(process);
        process.start();
        if (!process.waitForStarted(30000))
            return 3;
    } else if (args.at(1) == QLatin1String("run") && args.size() == 4) {
        QFile input(args.at(3));
        if (!input.open(QIODevice::ReadOnly))
            return 3;
        ChildProcess::Request request;
        request.program = QFile::encodeName(args.at(2));
        request.input = input.readAll();
        request.maxOutputBytes = 1 << 20;
        request.timeLimit = std::chrono::minutes(10);
        request.killGrace = std::chrono::seconds(1);
        // As the script engine does: the run blocks a worker thread, which outlives the helper.
        std::thread([request] { ChildProcess::run(request); }).detach();
    } else {
        return 2;
    }
    std::puts("started");
    std::fflush(stdout);
    return app.exec();
}
