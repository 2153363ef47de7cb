#include "app/locked_away.h"
#include "app/record_metatypes.h"
#include "app/rule_nodes.h"

#include <QTest>

namespace {

// 1 (locked) ─ 2 (sealed) ─ 3 (sealed); 4 open; 5 sealed with a missing parent 99;
// 6 locked ─ 7 sealed; 8 and 9 sealed, each other's parent.
QList<Node> tree()
{
    return {lockedFolder(1, std::nullopt), sealedFolder(2, 1), sealedFolder(3, 2), folder(4, std::nullopt),
            sealedFolder(5, 99), lockedFolder(6, std::nullopt), sealedFolder(7, 6), sealedFolder(8, 9), sealedFolder(9, 8)};
}

} // namespace

class TestLockedAway : public QObject {
    Q_OBJECT
private slots:
    void lockedFolderIsTheNearestWithALock_data()
    {
        QTest::addColumn<qint64>("folder");
        QTest::addColumn<qint64>("locked"); // 0: none
        QTest::newRow("the locked folder itself") << qint64(1) << qint64(1);
        QTest::newRow("one level below") << qint64(2) << qint64(1);
        QTest::newRow("two levels below") << qint64(3) << qint64(1);
        QTest::newRow("open top-level folder") << qint64(4) << qint64(0);
        QTest::newRow("parent missing") << qint64(5) << qint64(0);
        QTest::newRow("parent loop without a lock") << qint64(8) << qint64(0);
    }
    void lockedFolderIsTheNearestWithALock()
    {
        QFETCH(qint64, folder);
        QFETCH(qint64, locked);
        const QList<Node> nodes = tree();
        const FolderTree folders(nodes);
        const Node *found = ::lockedFolder(folders, *folders.find(folder));
        QCOMPARE(found ? found->id : 0, locked);
    }

    void chatIsLockedAwayUntilItsLockedFolderIsOpen_data()
    {
        QTest::addColumn<Chat>("chat");
        QTest::addColumn<QSet<qint64>>("unlocked");
        QTest::addColumn<bool>("lockedAway");
        QTest::newRow("open chat in an open folder") << chatIn(1, 4) << QSet<qint64>{} << false;
        QTest::newRow("open chat in a sealed folder") << chatIn(1, 3) << QSet<qint64>{} << false;
        QTest::newRow("sealed chat, folder closed") << chatIn(1, 3, true) << QSet<qint64>{} << true;
        QTest::newRow("sealed chat, folder open") << chatIn(1, 3, true) << QSet<qint64>{1} << false;
        QTest::newRow("sealed chat, another folder open") << chatIn(1, 3, true) << QSet<qint64>{6} << true;
        QTest::newRow("sealed chat, its folder row missing") << chatIn(1, 42, true) << QSet<qint64>{1, 6} << true;
        QTest::newRow("sealed chat in an open folder") << chatIn(1, 4, true) << QSet<qint64>{} << false;
        QTest::newRow("sealed chat, no locked folder above") << chatIn(1, 5, true) << QSet<qint64>{1, 6} << true;
        QTest::newRow("sealed chat in a loop") << chatIn(1, 8, true) << QSet<qint64>{8, 9} << true;
    }
    void chatIsLockedAwayUntilItsLockedFolderIsOpen()
    {
        QFETCH(Chat, chat);
        QFETCH(QSet<qint64>, unlocked);
        QFETCH(bool, lockedAway);
        const QList<Node> nodes = tree();
        const FolderTree folders(nodes);
        QCOMPARE(isLockedAway(folders, chat, unlocked), lockedAway);
    }

    void folderIsLockedAwayLikeItsChats()
    {
        const QList<Node> nodes = tree();
        const FolderTree folders(nodes);
        QVERIFY(isLockedAway(folders, *folders.find(3), {}));
        QVERIFY(!isLockedAway(folders, *folders.find(3), {1}));
        QVERIFY(isLockedAway(folders, *folders.find(1), {6}));
        QVERIFY(!isLockedAway(folders, *folders.find(4), {}));
        QVERIFY(isLockedAway(folders, *folders.find(5), {1, 6}));
    }
};

QTEST_GUILESS_MAIN(TestLockedAway)
#include "test_locked_away.moc"
