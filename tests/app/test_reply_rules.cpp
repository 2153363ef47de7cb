// The rules of one reply's request and of summarising a long chat, on their own: the prompt
// without summary, the summary block, the history sent, the metadata, the compaction figures and
// the transcript with its cut in user-perceived characters.
#include "app/compaction_plan.h"
#include "app/record_metatypes.h"
#include "app/reply_prompt.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

const QString jpg = QStringLiteral("0F1E2D3C-0000-4000-8000-000000000000.jpg");

Message message(qint64 id, const QString &role, const QString &body, const QString &image = QString(),
                const QString &description = QString(), bool hidden = false)
{
    Message m;
    m.id = id;
    m.chatID = 1;
    m.role = role;
    m.body = body;
    m.image = image;
    m.imageDescription = description;
    m.hidden = hidden;
    return m;
}

// "role|content" of every entry.
QStringList flattened(const QList<InferenceEngine::TextMessage> &history)
{
    QStringList list;
    for (const InferenceEngine::TextMessage &entry : history) {
        if (entry.size() != 2)
            list.append(QStringLiteral("<keys: ") + entry.keys().join(QLatin1Char(',')) + QLatin1Char('>'));
        list.append(entry.value(QStringLiteral("role")) + QLatin1Char('|') + entry.value(QStringLiteral("content")));
    }
    return list;
}

// A flag of two regional indicators (four UTF-16 code units) and an "e" with a combining acute
// accent (two): one user-perceived character each.
const QString flagNO = QStringLiteral("\U0001F1F3\U0001F1F4");
const QString flagSE = QStringLiteral("\U0001F1F8\U0001F1EA");
const QString eAcute = QStringLiteral("e\u0301");

} // namespace

class TestReplyRules : public QObject {
    Q_OBJECT
private slots:
    void promptWithoutSummary_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QList<Message>>("messages");
        QTest::addColumn<QString>("prompt");
        const QString none;
        QTest::newRow("base alone") << "Base" << none << QList<Message>{message(1, "user", "Hi")} << "Base";
        QTest::newRow("script prompt after the base") << "Base" << "Script" << QList<Message>{} << "Base\n\nScript";
        QTest::newRow("system messages after the last agent reply join, those before are dropped")
            << "Base" << "Script"
            << QList<Message>{message(1, "system", "old"), message(2, "user", "u"), message(3, "assistant", "a"),
                              message(4, "system", "new one"), message(5, "user", "u2"), message(6, "system", "new two")}
            << "Base\n\nScript\n\nnew one\n\nnew two";
        QTest::newRow("no agent reply: every system message joins")
            << "Base" << none << QList<Message>{message(1, "system", "x"), message(2, "user", "u"), message(3, "system", "y")}
            << "Base\n\nx\n\ny";
        QTest::newRow("the agent role is compared exactly")
            << "Base" << none
            << QList<Message>{message(1, "assistant", "a"), message(2, "system", "s1"), message(3, "Assistant", "b"), message(4, "system", "s2")}
            << "Base\n\ns1\n\ns2";
        QTest::newRow("empty parts dropped, white space kept")
            << none << none << QList<Message>{message(1, "assistant", "a"), message(2, "system", ""), message(3, "system", "  ")} << "  ";
        QTest::newRow("parts kept exactly, untrimmed")
            << " Base\n" << "\tScript" << QList<Message>{message(1, "system", "line\n")} << " Base\n\n\n\tScript\n\nline\n";
        QTest::newRow("nothing at all") << none << none << QList<Message>{} << "";
    }
    void promptWithoutSummary()
    {
        QFETCH(QString, base);
        QFETCH(QString, script);
        QFETCH(QList<Message>, messages);
        QFETCH(QString, prompt);
        QCOMPARE(replyPromptWithoutSummary(base, script, messages), prompt);
    }

    void summaryBlock_data()
    {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("sent");
        QTest::newRow("no summary") << "P" << "" << "P";
        QTest::newRow("a summary") << "P" << "S" << "P\n\nSummary of the earlier conversation:\nS";
        QTest::newRow("a summary of white space is a summary") << "P" << " " << "P\n\nSummary of the earlier conversation:\n ";
        QTest::newRow("an empty prompt") << "" << "S" << "\n\nSummary of the earlier conversation:\nS";
    }
    void summaryBlock()
    {
        QFETCH(QString, prompt);
        QFETCH(QString, summary);
        QFETCH(QString, sent);
        QCOMPARE(withSummary(prompt, summary), sent);
    }

    void history_data()
    {
        QTest::addColumn<QList<Message>>("messages");
        QTest::addColumn<qint64>("throughID");
        QTest::addColumn<bool>("imageSent");
        QTest::addColumn<QStringList>("history");
        const QList<Message> chat{message(1, "user", "Old"),
                                  message(2, "assistant", "Reply"),
                                  message(3, "system", "A rule"),
                                  message(4, "user", "Look", jpg, "a cat"),
                                  message(5, "whisper", "Aside", QString(), QString(), true),
                                  message(6, "user", "", jpg)};
        QTest::newRow("everything, images as labels")
            << chat << qint64(0) << false
            << QStringList{"user|Old", "assistant|Reply", "user|[Image: a cat]\n\nLook", "whisper|Aside", "user|[Image]"};
        QTest::newRow("after the summarised messages")
            << chat << qint64(2) << false << QStringList{"user|[Image: a cat]\n\nLook", "whisper|Aside", "user|[Image]"};
        QTest::newRow("the newest image sent itself: its body alone, even empty")
            << chat << qint64(4) << true << QStringList{"whisper|Aside", "user|"};
        QList<Message> systemLast = chat.mid(0, 4);
        systemLast.append(message(7, "system", "After"));
        QTest::newRow("the newest message is the newest that is not a system message")
            << systemLast << qint64(0) << true << QStringList{"user|Old", "assistant|Reply", "user|Look"};
        QTest::newRow("everything summarised") << chat << qint64(6) << false << QStringList{};
        QTest::newRow("system messages alone") << QList<Message>{message(1, "system", "x")} << qint64(0) << true << QStringList{};
    }
    void history()
    {
        QFETCH(QList<Message>, messages);
        QFETCH(qint64, throughID);
        QFETCH(bool, imageSent);
        QFETCH(QStringList, history);
        QCOMPARE(flattened(replyHistory(messages, throughID, imageSent)), history);
        const Message *newest = newestConversationMessage(messages);
        QVERIFY(newest == nullptr || newest->role != QLatin1String("system"));
    }

    // A reply reads a chat's newest messages first and reads further back while what it read may
    // be short of what the request needs.
    void olderMessagesNeeded_data()
    {
        QTest::addColumn<QList<Message>>("read");
        QTest::addColumn<qint64>("throughID");
        QTest::addColumn<qsizetype>("fittedSize");
        QTest::addColumn<bool>("before");
        QTest::addColumn<bool>("after");
        const qsizetype notFitted = -1;
        const QList<Message> turns{message(11, "user", "u"), message(12, "assistant", "a"), message(13, "user", "u2")};
        QTest::newRow("fewer than the window: the whole chat") << turns.mid(1) << qint64(0) << qsizetype(3) << false << false;
        QTest::newRow("no agent reply read: the system texts may begin further back")
            << QList<Message>{message(11, "user", "u"), message(12, "system", "s"), message(13, "user", "u2")} << qint64(0)
            << notFitted << true << true;
        QTest::newRow("only system messages read")
            << QList<Message>{message(11, "system", "s"), message(12, "system", "s2"), message(13, "system", "t")} << qint64(0)
            << notFitted << true << true;
        QTest::newRow("everything read fits: older ones may too") << turns << qint64(0) << qsizetype(4) << false << true;
        QTest::newRow("all but one fit") << turns << qint64(0) << qsizetype(3) << false << false;
        QTest::newRow("a leading agent reply is never sent: the rest is all")
            << QList<Message>{message(11, "assistant", "a"), message(12, "user", "u"), message(13, "assistant", "b")} << qint64(0)
            << qsizetype(3) << false << true;
        QTest::newRow("system messages do not count as sent")
            << QList<Message>{message(11, "user", "u"), message(12, "system", "s"), message(13, "assistant", "a")} << qint64(0)
            << qsizetype(3) << false << true;
        QTest::newRow("the summary was reached: nothing older is sent") << turns << qint64(11) << qsizetype(3) << false << false;
        QTest::newRow("the summary lies just before the read") << turns << qint64(10) << qsizetype(4) << false << true;
    }
    void olderMessagesNeeded()
    {
        QFETCH(QList<Message>, read);
        QFETCH(qint64, throughID);
        QFETCH(qsizetype, fittedSize);
        QFETCH(bool, before);
        QFETCH(bool, after);
        const qsizetype window = 3;
        QCOMPARE(replyMayNeedOlderMessages(read, window, throughID, std::nullopt), before);
        if (fittedSize >= 0)
            QCOMPARE(replyMayNeedOlderMessages(read, window, throughID, fittedSize), after);
    }

    // Compact JSON with "/" written as "\/", which still reads back as the same values.
    void metadata()
    {
        const QString prompt = QStringLiteral("Use </b> and \"quotes\"\nover lines, \u00e9 and ") + flagNO;
        const QString text = replyMetadata(QStringLiteral("org/model-1"), prompt, 0.2, 300);
        QVERIFY2(!text.contains(QLatin1Char('\n')) && !text.contains(QStringLiteral("\": ")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("\"org\\/model-1\"")) && text.contains(QStringLiteral("<\\/b>")), qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("</")));
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(text.toUtf8(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(object, (QJsonObject{{"model", "org/model-1"}, {"prompt", prompt}, {"temperature", 0.2}, {"max_tokens", 300}}));
        QVERIFY(object.value(QStringLiteral("max_tokens")).isDouble());
    }

    void figures_data()
    {
        QTest::addColumn<int>("context");
        QTest::addColumn<int>("response");
        QTest::addColumn<QList<int>>("expected"); // budget, limit, keep, fold, summary length, cut
        QTest::newRow("8,192 and 1,024") << 8192 << 1024 << QList<int>{7136, 5352, 2854, 3568, 892, 7136};
        QTest::newRow("4,096 and 300") << 4096 << 300 << QList<int>{3764, 2823, 1505, 1882, 470, 3764};
        QTest::newRow("4,096 and 1,024") << 4096 << 1024 << QList<int>{3040, 2280, 1216, 1520, 380, 3040};
        QTest::newRow("a summary of at most 1,024") << 65536 << 512 << QList<int>{64992, 48744, 25996, 32496, 1024, 64992};
        QTest::newRow("divisions truncate toward zero") << 1000 << 1 << QList<int>{967, 725, 386, 483, 120, 967};
        QTest::newRow("no room: toward zero below it too") << 25 << 0 << QList<int>{-7, -5, -2, -3, 0, -7};
    }
    void figures()
    {
        QFETCH(int, context);
        QFETCH(int, response);
        QFETCH(QList<int>, expected);
        const CompactionFigures f = CompactionFigures::of(context, response);
        QCOMPARE((QList<int>{f.budget, f.limit, f.keepShare, f.foldShare, f.summaryLength, f.cut}), expected);
    }

    void leadingCharacters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("taken");
        QTest::newRow("plain") << "abcdef" << 3 << "abc";
        QTest::newRow("a flag is one character") << flagNO + flagSE + "abc" << 1 << flagNO;
        QTest::newRow("two flags") << flagNO + flagSE + "abc" << 2 << flagNO + flagSE;
        QTest::newRow("a flag then letters") << flagNO + flagSE + "abc" << 3 << flagNO + flagSE + "a";
        QTest::newRow("a combining accent stays on its letter") << "caf" + eAcute + "s" << 4 << "caf" + eAcute;
        QTest::newRow("an accented letter first") << eAcute + "t" + eAcute << 1 << eAcute;
        QTest::newRow("CR LF is one character") << "a\r\nb" << 2 << "a\r\n";
        QTest::newRow("more code units than characters, all taken") << flagNO + flagSE << 3 << flagNO + flagSE;
        QTest::newRow("exactly as many characters as the count") << eAcute + eAcute << 2 << eAcute + eAcute;
        QTest::newRow("shorter than the count") << "ab" << 5 << "ab";
        QTest::newRow("empty") << "" << 3 << "";
        QTest::newRow("none taken") << "abc" << 0 << "";
        QTest::newRow("a count below zero") << "abc" << -4 << "";
    }
    void leadingCharacters()
    {
        QFETCH(QString, text);
        QFETCH(int, count);
        QFETCH(QString, taken);
        QCOMPARE(::leadingCharacters(text, count), taken);
    }

    void transcript_data()
    {
        QTest::addColumn<QList<Message>>("folded");
        QTest::addColumn<int>("cut");
        QTest::addColumn<QString>("transcript");
        QTest::newRow("labels in their order of tests")
            << QList<Message>{message(1, "user", "Hi"), message(2, "assistant", "Hello"), message(3, "user", "aside", QString(), QString(), true),
                              message(4, "narrator", "Once")}
            << 100 << "User: Hi\n\nAssistant: Hello\n\nNote: aside\n\nAssistant: Once";
        QTest::newRow("images by their labels")
            << QList<Message>{message(1, "user", "Look", jpg, "a cat"), message(2, "user", "", jpg)} << 100
            << "User: [Image: a cat]\n\nLook\n\nUser: [Image]";
        QTest::newRow("each text cut, the label not counted")
            << QList<Message>{message(1, "user", "abcdef"), message(2, "assistant", "xy")} << 3 << "User: abc\n\nAssistant: xy";
        QTest::newRow("the cut counts user-perceived characters")
            << QList<Message>{message(1, "user", flagNO + flagSE + "abc"), message(2, "assistant", "caf" + eAcute + "s")} << 4
            << "User: " + flagNO + flagSE + "ab\n\nAssistant: caf" + eAcute;
        QTest::newRow("the cut runs into an image label") << QList<Message>{message(1, "user", "Look", jpg, "a cat")} << 8 << "User: [Image: ";
        QTest::newRow("nothing folded") << QList<Message>{} << 10 << "";
    }
    void transcript()
    {
        QFETCH(QList<Message>, folded);
        QFETCH(int, cut);
        QFETCH(QString, transcript);
        QCOMPARE(compactionTranscript(folded, cut), transcript);
    }
};

QTEST_GUILESS_MAIN(TestReplyRules)
#include "test_reply_rules.moc"
