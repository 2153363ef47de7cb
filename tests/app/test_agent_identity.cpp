#include "app/agent_identity.h"
#include "app/rule_nodes.h"

#include <QTest>

using Names = QHash<qint64, QString>;

class TestAgentIdentity : public QObject {
    Q_OBJECT
private slots:
    // Folders: 1 top-level ─ 2 ─ 3, and the chat in 3 unless the row says otherwise.
    void chatAgentName_data()
    {
        QTest::addColumn<QString>("name1");
        QTest::addColumn<QString>("name2");
        QTest::addColumn<QString>("name3");
        QTest::addColumn<QString>("global");
        QTest::addColumn<QString>("scriptName"); // the chat's stored cartridgeAgentName
        QTest::addColumn<Names>("runTime");
        QTest::addColumn<QString>("expected");
        const QString none;
        QTest::newRow("own folder") << none << none << QStringLiteral("Ada") << QStringLiteral("Glob") << none << Names{} << QStringLiteral("Ada");
        QTest::newRow("parent's, padded, trimmed") << none << QStringLiteral("  Bea \n") << QStringLiteral(" ") << QStringLiteral("Glob") << none << Names{} << QStringLiteral("Bea");
        QTest::newRow("top-level folder's") << QStringLiteral("Cy") << none << none << QStringLiteral("Glob") << none << Names{} << QStringLiteral("Cy");
        QTest::newRow("global, trimmed") << none << none << none << QStringLiteral(" Glob ") << none << Names{} << QStringLiteral("Glob");
        QTest::newRow("blank everywhere") << QStringLiteral("\t") << none << QStringLiteral(" ") << QStringLiteral("   ") << none << Names{} << QStringLiteral("Tolvane");
        QTest::newRow("script's name as stored") << none << none << QStringLiteral("Ada") << QStringLiteral("Glob") << QStringLiteral(" Dot ") << Names{} << QStringLiteral(" Dot ");
        QTest::newRow("run-time name first") << none << none << QStringLiteral("Ada") << QStringLiteral("Glob") << QStringLiteral("Dot") << Names{{7, QStringLiteral(" Eve")}} << QStringLiteral(" Eve");
        QTest::newRow("another chat's run-time name") << none << none << QStringLiteral("Ada") << QStringLiteral("Glob") << QStringLiteral("Dot") << Names{{8, QStringLiteral("Eve")}} << QStringLiteral("Dot");
    }
    void chatAgentName()
    {
        QFETCH(QString, name1);
        QFETCH(QString, name2);
        QFETCH(QString, name3);
        QFETCH(QString, global);
        QFETCH(QString, scriptName);
        QFETCH(Names, runTime);
        QFETCH(QString, expected);
        const QList<Node> nodes{folder(1, std::nullopt, name1), folder(2, 1, name2), folder(3, 2, name3)};
        const FolderTree tree(nodes);
        Chat chat = chatIn(7, 3);
        chat.cartridgeAgentName = scriptName;
        QCOMPARE(effectiveAgentName(tree, chat, global, runTime), expected);
    }

    void withoutItsScriptAChatInheritsFromItsFolder()
    {
        const QList<Node> nodes{folder(1, std::nullopt, QStringLiteral("Ada"))};
        const FolderTree tree(nodes);
        Chat chat = chatIn(7, 1);
        chat.cartridgeAgentName = QStringLiteral("Dot");
        QCOMPARE(inheritedAgentName(tree, chat, QStringLiteral("Glob")), QStringLiteral("Ada"));
        chat.nodeID = 42; // the folder is gone
        QCOMPARE(inheritedAgentName(tree, chat, QStringLiteral("Glob")), QStringLiteral("Glob"));
    }

    void aFolderInheritsFromItsParent()
    {
        const QList<Node> nodes{folder(1, std::nullopt, QStringLiteral(" Ada ")), folder(2, 1, QStringLiteral("Bea")),
                                folder(3, 42, QStringLiteral("Cy"))};
        const FolderTree tree(nodes);
        QCOMPARE(inheritedAgentName(tree, nodes[1], QStringLiteral("Glob")), QStringLiteral("Ada"));
        QCOMPARE(inheritedAgentName(tree, nodes[0], QStringLiteral("Glob")), QStringLiteral("Glob"));
        QCOMPARE(inheritedAgentName(tree, nodes[2], QStringLiteral("")), QStringLiteral("Tolvane")); // parent missing
        QCOMPARE(effectiveAgentName(tree, nullptr, QStringLiteral(" Glob")), QStringLiteral("Glob"));
        QCOMPARE(effectiveAgentName(tree, &nodes[1], QStringLiteral("Glob")), QStringLiteral("Bea"));
    }

    void aParentLoopEndsTheWalk()
    {
        const QList<Node> nodes{folder(1, 2), folder(2, 1)};
        const FolderTree tree(nodes);
        QCOMPARE(effectiveAgentName(tree, &nodes[0], QStringLiteral("Glob")), QStringLiteral("Glob"));
        QCOMPARE(inheritedAgentName(tree, chatIn(3, 2), QString()), QStringLiteral("Tolvane"));
    }
};

QTEST_GUILESS_MAIN(TestAgentIdentity)
#include "test_agent_identity.moc"
