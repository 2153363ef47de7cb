#include "fixtures/store_fixture.h"

#include "storage/chat.h"
#include "storage/message.h"
#include "storage/node.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QtTest>

namespace {

constexpr int messageCount = 5000;

struct Store {
    qint64 folder = 0, sub = 0, outside = 0;
};

// A locked-to-be folder with a subfolder, 5,000 messages between their two chats, and an open
// chat beside them.
Store build(StoreFixture &f)
{
    Store s;
    s.folder = f.db().addNode(std::nullopt, "folder", "Big");
    s.sub = f.db().addNode(s.folder, "folder", "Inner");
    s.outside = f.db().addNode(std::nullopt, "folder", "Open");
    const qint64 a = f.db().addChat(s.folder, "first half");
    const qint64 b = f.db().addChat(s.sub, "second half");
    const qint64 c = f.db().addChat(s.outside, "beside");
    f.db().addMessage(c, "user", "outside words", "", "", "", false, "");
    QString sql = QStringLiteral("BEGIN;");
    for (int i = 0; i < messageCount; ++i) {
        sql += QStringLiteral("INSERT INTO messages(chat_id, role, body, created_at, metadata, display) "
                              "VALUES(%1, 'user', 'message number %2', '2025-01-01T00:00:00Z', 'meta %2', '%3');")
                   .arg(i % 2 ? a : b)
                   .arg(i)
                   .arg(i % 7 == 0 ? QStringLiteral("shown %1").arg(i) : QString());
    }
    f.rawExecute(sql + QStringLiteral("COMMIT;"));
    return s;
}

} // namespace

class TestRowsCrash : public QObject {
    Q_OBJECT

private slots:
    void killedWhileLockingLeavesOneWholeState();
};

void TestRowsCrash::killedWhileLockingLeavesOneWholeState()
{
    const QString child = QCoreApplication::applicationDirPath() + QStringLiteral("/storage_lock_child");
    QVERIFY(QFile::exists(child));
    int interrupted = 0;
    // Later rounds wait longer before the kill (the last one usually after the lock has finished,
    // which checks the new state the same way); at least one must land inside the transaction.
    for (int delay : {0, 5, 30, 120, 400, 5000}) {
        StoreFixture f;
        const Store s = build(f);
        const SecretKey key = SecretKey::random();
        const QString journal = f.path() + QStringLiteral("-journal");

        QProcess process;
        process.start(child, {QString::number(s.folder), QString::fromLatin1(key.toBytes().toHex())});
        QVERIFY(process.waitForStarted(30000));
        // Opening the store writes too (the index triggers), so only a journal that appears after
        // the child has started locking belongs to the lock's transaction.
        QByteArray output;
        while (!output.contains("locking") && process.waitForReadyRead(60000))
            output += process.readAllStandardOutput();
        QVERIFY2(output.contains("locking"), process.readAllStandardError().constData());
        QElapsedTimer clock;
        clock.start();
        while (!QFile::exists(journal) && process.state() == QProcess::Running && clock.elapsed() < 120000)
            QThread::usleep(200);
        QThread::msleep(delay);
        process.kill(); // SIGKILL: no handler, no cleanup
        QVERIFY(process.waitForFinished(30000));
        const bool done = (output + process.readAllStandardOutput()).contains("done");
        if (!done)
            ++interrupted;
        qInfo("kill %d ms after the journal appeared: %s", delay, done ? "the lock had finished" : "killed partway");

        // Opening rolls back what the child left unfinished.
        f.reopen(key);
        QCOMPARE(f.rawValue("PRAGMA integrity_check"), QStringLiteral("ok"));
        const QList<Node> nodes = f.db().nodes();
        const bool locked = nodes[1].isLocked;
        QVERIFY2(!done || locked, "the lock finished but is not stored");
        QCOMPARE(nodes[1].isSealed, locked);
        QCOMPARE(nodes[2].isSealed, locked);
        QCOMPARE(nodes[2].name, QStringLiteral("Inner"));
        QCOMPARE(f.rawValue("SELECT name FROM nodes WHERE id=" + QString::number(s.sub)) == QStringLiteral("Inner"), !locked);
        QCOMPARE(f.rawValue(QStringLiteral("SELECT count(*) FROM chats WHERE node_id IN (%1, %2) AND sealed=%3")
                                .arg(s.folder).arg(s.sub).arg(locked ? 1 : 0)),
                 QStringLiteral("2"));
        QCOMPARE(f.rawValue("SELECT count(*) FROM chats WHERE sealed=1"), QString::number(locked ? 2 : 0));

        // Every message is wholly in the one state: plain and indexed, or sealed and not indexed.
        const QString plainRows = f.rawValue("SELECT count(*) FROM messages WHERE body LIKE 'message number %' AND metadata LIKE 'meta %'");
        QCOMPARE(plainRows, QString::number(locked ? 0 : messageCount));
        QCOMPARE(f.rawValue("SELECT count(*) FROM message_search"), QString::number(locked ? 1 : messageCount + 1));
        QCOMPARE(f.rawValue("SELECT count(*) FROM message_search WHERE message_search MATCH 'number OR shown'"),
                 QString::number(locked ? 0 : messageCount));
        f.rawExecute("INSERT INTO message_search(message_search, rank) VALUES('integrity-check', 0);");
        int checked = 0;
        for (const Chat &chat : f.db().chats()) {
            for (const Message &m : f.db().messages(chat.id)) {
                if (m.body == QStringLiteral("outside words"))
                    continue;
                const QString number = m.body.mid(15);
                QVERIFY2(m.body.startsWith(QStringLiteral("message number ")), qPrintable(m.body));
                QCOMPARE(m.display, number.toInt() % 7 == 0 ? QStringLiteral("shown ") + number : QString());
                ++checked;
            }
        }
        QCOMPARE(checked, messageCount);

        // An interrupted lock can simply be done again.
        if (!locked) {
            f.db().setFolderLocked(s.folder, true);
            QCOMPARE(f.rawValue("SELECT count(*) FROM message_search"), QStringLiteral("1"));
        }
    }
    QVERIFY2(interrupted > 0, "every child finished before it was killed");
}

QTEST_GUILESS_MAIN(TestRowsCrash)
#include "test_database_crash.moc"
