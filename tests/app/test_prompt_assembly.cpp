#include "app/prompt_assembly.h"
#include "app/rule_nodes.h"

#include <QTest>

class TestPromptAssembly : public QObject {
    Q_OBJECT
private slots:
    // Folders 1 ─ 2 ─ 3 with these prompts; the chat lies in 3.
    void effectivePrompt_data()
    {
        QTest::addColumn<QString>("global");
        QTest::addColumn<QString>("prompt1");
        QTest::addColumn<QString>("prompt2");
        QTest::addColumn<QString>("prompt3");
        QTest::addColumn<QString>("chatPrompt");
        QTest::addColumn<QString>("expected");
        const QString none;
        QTest::newRow("only the name") << none << none << none << none << none << QStringLiteral("Your name is Ada.");
        QTest::newRow("global, top folder, blank inner folders")
            << QStringLiteral("Be kind.") << QStringLiteral("Top.") << QStringLiteral("  ") << none << none
            << QStringLiteral("Your name is Ada.\n\nBe kind.\n\nTop.");
        QTest::newRow("root first, chat last")
            << QStringLiteral("G") << QStringLiteral("A") << QStringLiteral("B") << QStringLiteral("C") << QStringLiteral("D")
            << QStringLiteral("Your name is Ada.\n\nG\n\nA\n\nB\n\nC\n\nD");
        QTest::newRow("blank parts dropped, the rest kept as written")
            << QStringLiteral("\n \n") << none << QStringLiteral("  padded  ") << QStringLiteral("\t") << QStringLiteral(" chat\n")
            << QStringLiteral("Your name is Ada.\n\n  padded  \n\n chat\n");
    }
    void effectivePrompt()
    {
        QFETCH(QString, global);
        QFETCH(QString, prompt1);
        QFETCH(QString, prompt2);
        QFETCH(QString, prompt3);
        QFETCH(QString, chatPrompt);
        QFETCH(QString, expected);
        const QList<Node> nodes{folder(1, std::nullopt, {}, prompt1), folder(2, 1, {}, prompt2), folder(3, 2, {}, prompt3)};
        const FolderTree tree(nodes);
        Chat chat = chatIn(7, 3);
        chat.prompt = chatPrompt;
        QCOMPARE(::effectivePrompt(tree, chat, QStringLiteral("Ada"), global), expected);
    }

    void aMissingFolderGivesNoFolderPrompts()
    {
        const QList<Node> nodes{folder(1, std::nullopt, {}, QStringLiteral("Top."))};
        const FolderTree tree(nodes);
        Chat chat = chatIn(7, 42);
        chat.prompt = QStringLiteral("Chat.");
        QCOMPARE(::effectivePrompt(tree, chat, QStringLiteral("Ada"), QString()), QStringLiteral("Your name is Ada.\n\nChat."));
    }

    void aParentLoopListsEachFolderOnce()
    {
        const QList<Node> nodes{folder(1, 2, {}, QStringLiteral("One.")), folder(2, 1, {}, QStringLiteral("Two."))};
        const FolderTree tree(nodes);
        // From the chat's folder 1 the walk meets 2, then 1 again and stops; reversed: 2, then 1.
        QCOMPARE(::effectivePrompt(tree, chatIn(7, 1), QStringLiteral("Ada"), QString()),
                 QStringLiteral("Your name is Ada.\n\nTwo.\n\nOne."));
    }

    void joinedPartsKeepTheirOrder()
    {
        QCOMPARE(joinedPromptParts({}), QString());
        QCOMPARE(joinedPromptParts({QStringLiteral(" "), QString()}), QString());
        QCOMPARE(joinedPromptParts({QStringLiteral("a"), QStringLiteral("\u00a0"), QStringLiteral("b ")}),
                 QStringLiteral("a\n\nb "));
    }
};

QTEST_GUILESS_MAIN(TestPromptAssembly)
#include "test_prompt_assembly.moc"
