#include "support/child_process.h"

#include <QProcess>
#include <QTest>

class TestChildProcess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void childGetsNoCoreDumps()
    {
        QProcess shell;
        shell.setProgram(QStringLiteral("/bin/sh"));
        shell.setArguments({QStringLiteral("-c"), QStringLiteral("ulimit -c; ulimit -H -c")});
        shell.setChildProcessModifier([] { ChildProcess::disableCoreDumps(); });
        shell.start();
        QVERIFY(shell.waitForFinished(10000));
        QCOMPARE(shell.readAllStandardOutput(), QByteArray("0\n0\n"));
    }
};

QTEST_GUILESS_MAIN(TestChildProcess)
#include "test_child_process.moc"
