#include "platform/peer_process.h"

#include <QtTest>

#include <csignal>

class TestQuitSignals : public QObject {
    Q_OBJECT

private slots:
    void signalTakesTheQuitPath_data();
    void signalTakesTheQuitPath();
};

void TestQuitSignals::signalTakesTheQuitPath_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("busyMs");

    QTest::newRow("SIGTERM") << SIGTERM << 0;
    QTest::newRow("SIGINT") << SIGINT << 0;
    QTest::newRow("SIGHUP") << SIGHUP << 0;
    // A signal while the program is still starting (before its event loop runs) is kept until
    // the loop reads it.
    QTest::newRow("SIGTERM before the event loop") << SIGTERM << 1000;
}

// Each quit signal ends the event loop the way a quit from the window does: aboutToQuit runs and
// the process exits normally with 0.
void TestQuitSignals::signalTakesTheQuitPath()
{
    QFETCH(int, signal);
    QFETCH(int, busyMs);
    PeerProcess peer(QStringList{"quit", QString::number(busyMs)});
    QVERIFY(peer.waitForLine("ready"));
    peer.sendSignal(signal);
    QVERIFY(peer.waitForExit());
    QCOMPARE(peer.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(peer.process().exitCode(), 0);
    QCOMPARE(peer.lines(), (QStringList{"ready", "about to quit"}));
}

QTEST_GUILESS_MAIN(TestQuitSignals)
#include "test_quit_signals.moc"
