/*
 * Checks how `cartridgeContext` turns a chat and its stored messages into the context given to a
 * script, and how times are written and read as ISO text. The helpers build messages and a chat
 * with fixed ids, and two fixed UTC times, `now` and `openedAt`, replace the clock, so the
 * expected values can be worked out by hand. The idle-time test is driven by a table: its `_data`
 * function fills the rows and the test body runs once per row.
 */
#include "app/script_context.h"

#include <QTest>

namespace {

// Id 1 is shared by every message built here, so tests tell messages apart by body or position.
// Chat id 7 matches the one in `chat()`.
Message message(const QString &role, const QString &body, const QString &createdAt, bool hidden = false)
{
    Message m;
    m.id = 1;
    m.chatID = 7;
    m.role = role;
    m.body = body;
    m.createdAt = createdAt;
    m.hidden = hidden;
    return m;
}

// 09:15:42 UTC. With `openedAt` 300 seconds earlier, at 09:10:42, an idle time of exactly 300 in
// the tests means the fallback to the opening time was taken.
const QDateTime now(QDate(2025, 3, 1), QTime(9, 15, 42), Qt::UTC);
const QDateTime openedAt = now.addSecs(-300);

Chat chat()
{
    Chat c;
    c.id = 7;
    c.title = QStringLiteral("Travel plans");
    return c;
}

} // namespace

class TestScriptContext : public QObject {
    Q_OBJECT
private slots:
    void turnCountsVisibleUserMessages()
    {
        // Of the five messages just "a" and "e" count, which gives turn 2: "b" has another role,
        // "c" is hidden, and "User" with a capital does not match, as the role is compared with
        // case.
        const QList<Message> history{message(QStringLiteral("user"), QStringLiteral("a"), {}),
                                     message(QStringLiteral("assistant"), QStringLiteral("b"), {}),
                                     message(QStringLiteral("user"), QStringLiteral("c"), {}, true),
                                     message(QStringLiteral("User"), QStringLiteral("d"), {}),
                                     message(QStringLiteral("user"), QStringLiteral("e"), {})};
        const CartridgeContext context = cartridgeContext(chat(), history, QStringLiteral("Ada"), now, openedAt);
        QCOMPARE(context.turn, 2);
        QCOMPARE(context.messages.size(), 5); // hidden ones too, in order
        QCOMPARE(context.messages[2].text, QStringLiteral("c"));
        QVERIFY(context.messages[2].hidden);
    }

    void fieldsComeFromTheChatAndTheCaller()
    {
        Message picture = message(QStringLiteral("user"), QStringLiteral("Look"), QStringLiteral("2025-03-01T09:14:12Z"));
        picture.image = QStringLiteral("0F1E2D3C-0000-4000-8000-000000000000.jpg");
        picture.imageDescription = QStringLiteral("a cat");
        picture.display = QStringLiteral("shown");
        picture.data = QStringLiteral("{\"k\":1}");
        const CartridgeContext context = cartridgeContext(chat(), {picture}, QStringLiteral("Ada"), now, openedAt);
        QCOMPARE(context.agent.name, QStringLiteral("Ada"));
        QCOMPARE(context.chat.title, QStringLiteral("Travel plans"));
        QCOMPARE(context.chat.id, 7);
        QCOMPARE(context.trigger, QStringLiteral("user"));
        QVERIFY(!context.partial);
        QCOMPARE(context.now, QStringLiteral("2025-03-01T09:15:42Z"));
        const CartridgeContext::MessageInfo &info = context.messages.first();
        QCOMPARE(info.role, QStringLiteral("user"));
        // The image description is put in front of the body in brackets with a blank line between
        // them, so the script sees the picture as text.
        QCOMPARE(info.text, QStringLiteral("[Image: a cat]\n\nLook"));
        QCOMPARE(info.display, QStringLiteral("shown"));
        QCOMPARE(info.data, QStringLiteral("{\"k\":1}"));
        QCOMPARE(info.createdAt, QStringLiteral("2025-03-01T09:14:12Z"));
    }

    void idleSecondsRunFromTheLastVisibleMessage_data()
    {
        QTest::addColumn<QList<Message>>("history");
        QTest::addColumn<double>("idle");
        const QString ninetyAgo = QStringLiteral("2025-03-01T09:14:12Z");
        QTest::newRow("90 s ago") << QList<Message>{message(QStringLiteral("user"), QStringLiteral("a"), ninetyAgo)} << 90.0;
        // If the hidden note at 09:15:40 were counted, the idle time would be 2 seconds instead of
        // 90.
        QTest::newRow("hidden messages after it")
            << QList<Message>{message(QStringLiteral("user"), QStringLiteral("a"), ninetyAgo),
                              message(QStringLiteral("note"), QStringLiteral("b"), QStringLiteral("2025-03-01T09:15:40Z"), true)}
            << 90.0;
        // 10:14:12 at one hour ahead of UTC is 09:14:12 UTC, the same moment as `ninetyAgo`.
        QTest::newRow("offset form") << QList<Message>{message(QStringLiteral("user"), QStringLiteral("a"), QStringLiteral("2025-03-01T10:14:12+01:00"))} << 90.0;
        QTest::newRow("empty history: since opened") << QList<Message>{} << 300.0;
        QTest::newRow("only hidden: since opened")
            << QList<Message>{message(QStringLiteral("note"), QStringLiteral("b"), ninetyAgo, true)} << 300.0;
        QTest::newRow("unreadable time: since opened")
            << QList<Message>{message(QStringLiteral("user"), QStringLiteral("a"), QStringLiteral("yesterday"))} << 300.0;
        QTest::newRow("fractional seconds are not the stored form")
            << QList<Message>{message(QStringLiteral("user"), QStringLiteral("a"), QStringLiteral("2025-03-01T09:14:12.5Z"))} << 300.0;
        // The last visible message decides alone: its empty time leads to the 300 seconds since
        // opening, although the message before it would give 90.
        QTest::newRow("an earlier visible time does not stand in")
            << QList<Message>{message(QStringLiteral("user"), QStringLiteral("a"), ninetyAgo),
                              message(QStringLiteral("assistant"), QStringLiteral("b"), QString())}
            << 300.0;
        // The message lies 258 seconds after `now`; the negative difference is raised to zero.
        QTest::newRow("in the future: zero")
            << QList<Message>{message(QStringLiteral("user"), QStringLiteral("a"), QStringLiteral("2025-03-01T09:20:00Z"))} << 0.0;
    }
    void idleSecondsRunFromTheLastVisibleMessage()
    {
        QFETCH(QList<Message>, history);
        QFETCH(double, idle);
        QCOMPARE(cartridgeContext(chat(), history, QStringLiteral("Ada"), now, openedAt).idleSeconds, idle);
    }

    void isoTimeHasWholeSecondsAndZ()
    {
        // The 750 milliseconds are cut off, not rounded up to second 43. The next check passes the
        // same moment as 10:15:42 at +01:00 and expects it converted back to UTC.
        QCOMPARE(isoTime(now.addMSecs(750)), QStringLiteral("2025-03-01T09:15:42Z"));
        QCOMPARE(isoTime(now.toOffsetFromUtc(3600)), QStringLiteral("2025-03-01T09:15:42Z"));
        QCOMPARE(parseISOTime(QStringLiteral("2025-03-01T09:15:42Z")), std::optional<QDateTime>(now));
        // Parsing is strict: a date without a time, a leading space and a thirteenth month all
        // give an empty optional.
        QVERIFY(!parseISOTime(QStringLiteral("2025-03-01")));
        QVERIFY(!parseISOTime(QStringLiteral(" 2025-03-01T09:15:42Z")));
        QVERIFY(!parseISOTime(QStringLiteral("2025-13-01T09:15:42Z")));
    }
};

QTEST_GUILESS_MAIN(TestScriptContext)
#include "test_script_context.moc"
