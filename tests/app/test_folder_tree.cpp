#include "app/folder_tree.h"
#include "app/rule_nodes.h"

#include <QTest>

using IDs = QList<qint64>;

namespace {

IDs idsOf(const QList<const Node *> &chain)
{
    IDs ids;
    for (const Node *node : chain)
        ids.append(node->id);
    return ids;
}

IDs sorted(const QSet<qint64> &set)
{
    IDs ids(set.cbegin(), set.cend());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// 1 ─ 2 ─ 3, 1 ─ 4; 5 whose parent 99 is missing; 6 and 7 are each other's parent; 8 is its own.
QList<Node> forest()
{
    return {folder(1, std::nullopt), folder(2, 1), folder(3, 2), folder(4, 1), folder(5, 99),
            folder(6, 7), folder(7, 6), folder(8, 8)};
}

} // namespace

class TestFolderTree : public QObject {
    Q_OBJECT
private slots:
    void chainRunsToTheRootAndStops_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<IDs>("chain");
        QTest::newRow("top level") << qint64(1) << IDs{1};
        QTest::newRow("two levels down") << qint64(3) << IDs{3, 2, 1};
        QTest::newRow("missing parent") << qint64(5) << IDs{5};
        QTest::newRow("two-folder loop") << qint64(6) << IDs{6, 7};
        QTest::newRow("own parent") << qint64(8) << IDs{8};
        QTest::newRow("unknown start") << qint64(42) << IDs{};
    }
    void chainRunsToTheRootAndStops()
    {
        QFETCH(qint64, start);
        QFETCH(IDs, chain);
        const QList<Node> nodes = forest();
        const FolderTree tree(nodes);
        QCOMPARE(idsOf(tree.chain(std::optional<qint64>(start))), chain);
    }

    void chainOfAFolderNotInTheList()
    {
        const QList<Node> nodes = forest();
        const FolderTree tree(nodes);
        const Node outside = folder(50, 2);
        QCOMPARE(idsOf(tree.chain(outside)), (IDs{50, 2, 1}));
        QVERIFY(tree.chain(std::nullopt).isEmpty());
    }

    void theFirstEntryOfAnIdCounts()
    {
        QList<Node> nodes{folder(1, std::nullopt, QStringLiteral("first")), folder(1, std::nullopt, QStringLiteral("second"))};
        FolderTree tree(nodes);
        QCOMPARE(tree.find(1)->agentName, QStringLiteral("first"));
        nodes.removeFirst();
        tree.rebuild();
        QCOMPARE(tree.find(1)->agentName, QStringLiteral("second"));
    }

    void subtreeHoldsEverythingBelow_data()
    {
        QTest::addColumn<qint64>("root");
        QTest::addColumn<IDs>("subtree");
        QTest::newRow("whole tree") << qint64(1) << IDs{1, 2, 3, 4};
        QTest::newRow("branch") << qint64(2) << IDs{2, 3};
        QTest::newRow("leaf") << qint64(4) << IDs{4};
        QTest::newRow("loop") << qint64(6) << IDs{6, 7};
        QTest::newRow("own parent") << qint64(8) << IDs{8};
        QTest::newRow("missing parent's id") << qint64(99) << IDs{5, 99};
    }
    void subtreeHoldsEverythingBelow()
    {
        QFETCH(qint64, root);
        QFETCH(IDs, subtree);
        const QList<Node> nodes = forest();
        const FolderTree tree(nodes);
        QCOMPARE(sorted(tree.subtree(root)), subtree);
    }

    void cartridgeFolderIsTheNearestWithAScript()
    {
        QList<Node> nodes = forest();
        nodes[0].cartridgeSource = QStringLiteral("root script");
        nodes[6].cartridgeSource = QStringLiteral("loop script"); // folder 7
        const FolderTree tree(nodes);
        QVERIFY(!tree.cartridgeFolder(std::nullopt));
        QCOMPARE(tree.cartridgeFolder(3)->id, 1);          // the grandparent's
        QCOMPARE(tree.cartridgeFolder(6)->id, 7);          // across the loop, once
        QVERIFY(!tree.cartridgeFolder(5));
        QVERIFY(!tree.cartridgeFolder(42));
        nodes[1].cartridgeSource = QStringLiteral("own script");
        QCOMPARE(FolderTree(nodes).cartridgeFolder(3)->id, 2);
    }
};

QTEST_GUILESS_MAIN(TestFolderTree)
#include "test_folder_tree.moc"
