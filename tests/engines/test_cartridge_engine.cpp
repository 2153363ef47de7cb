#include "engines/cartridge_engine.h"
#include "engines/cartridge_library.h"
#include "support/child_process.h"
#include "support/helper_paths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

// QTest keeps the cells of a data table by meta type, so addColumn and QFETCH need these two
// declared before the tables below use them.
Q_DECLARE_METATYPE(CartridgeHook)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The values are repeated literally in the expected texts further down: "You are Ada, turn 2.",
// "Trip plans guide", the joined line of the context row and the message compared in
// requestDocumentAndSizeLimit. A change here has to be carried through to all of them.
CartridgeContext sampleContext()
{
    CartridgeContext c;
    c.turn = 2;
    c.agent.name = QStringLiteral("Ada");
    c.chat = {QStringLiteral("Trip plans"), 7};
    // Initialised by position, in the order role, text, display, hidden, data, createdAt. The
    // second message has a display that differs from its text, and the third is hidden, so that a
    // mixed-up field shows in the comparisons.
    c.messages = {
        {QStringLiteral("user"), QStringLiteral("Hello"), QString(), false, QString(), QStringLiteral("2026-01-01T10:00:00Z")},
        {QStringLiteral("assistant"), QStringLiteral("Hi!"), QStringLiteral("HI!"), false, QStringLiteral("d"), QStringLiteral("2026-01-01T10:00:05Z")},
        {QStringLiteral("system"), QStringLiteral("note"), QString(), true, QString(), QStringLiteral("2026-01-01T10:00:06Z")},
    };
    c.trigger = QStringLiteral("user");
    c.now = QStringLiteral("2026-01-01T10:01:00Z");
    // The fraction is exact in binary, so the script prints it back as 55.5. It is also short
    // enough for the example script's tick to inject nothing, unlike the 7200 seconds used there.
    c.idleSeconds = 55.5;
    return c;
}

CartridgeResult run(const QString &source, CartridgeHook hook, const QString &state = {},
                    const std::optional<QString> &text = std::nullopt, const QString &runner = {},
                    const CartridgeContext &context = sampleContext())
{
    return tv::wait(CartridgeEngine::evaluate(source, context, hook, state, text, runner), 60s);
}

// The result's present fields under their protocol keys.
QJsonObject fields(const CartridgeResult &r)
{
    QJsonObject o;
    // Absent fields are left out rather than written as null, so the comparison tells a missing
    // key from an empty value: a cleared state shows as "state":"", an untouched one as no key at
    // all.
    auto put = [&o](const char *key, const auto &v) {
        if (v)
            o.insert(QLatin1String(key), QJsonValue(*v));
    };
    put("prompt", r.prompt);
    put("temperature", r.temperature);
    // Written apart from put() because QJsonValue has constructors for int, qint64 and double; the
    // cast picks one of them whatever integer type the field has.
    if (r.maxTokens)
        o.insert(QStringLiteral("max_tokens"), qint64(*r.maxTokens));
    put("agent_name", r.agentName);
    put("name", r.name);
    put("tick_every", r.tickEvery);
    put("has_on_reply", r.hasOnReply);
    put("state", r.state);
    put("display", r.display);
    put("data", r.data);
    // A list that is present but empty becomes an empty array, again distinct from an absent one.
    if (r.inject) {
        QJsonArray list;
        for (const CartridgeInjection &i : *r.inject)
            list.append(QJsonObject{{QStringLiteral("role"), i.role}, {QStringLiteral("text"), i.text}});
        o.insert(QStringLiteral("inject"), list);
    }
    put("respond", r.respond);
    put("next", r.next);
    return o;
}

// Text that does not parse gives an empty object, exactly as "{}" does, so the expected texts
// passed in must be valid JSON to mean anything.
QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// The runner's own reply to one "turn" run, started with the engine's limits except the
// wall-clock one, which no busy machine reaches: for what the runner bounds by itself (its memory,
// its processor time), which the watchdog's two seconds must not decide on a loaded machine;
// "signaled" when a signal ended the runner.
QByteArray unhurriedTurn(const QString &source)
{
    ChildProcess::Request request;
    request.program = QFile::encodeName(HelperPaths::find(QStringLiteral("TolvaneCartridgeRunner"), false));
    // Has to stay in step with the document the engine itself sends for this hook: source, hook,
    // context and state, with no "text" key, since that one goes with the reply hook.
    request.input = QJsonDocument(QJsonObject{{QStringLiteral("source"), source},
                                              {QStringLiteral("hook"), QStringLiteral("turn")},
                                              {QStringLiteral("context"), sampleContext().toJson()},
                                              {QStringLiteral("state"), QString()}})
                        .toJson(QJsonDocument::Compact);
    request.maxOutputBytes = CartridgeEngine::maxReplyBytes;
    // The one departure from the engine's limits. Output size, kill grace and processor seconds
    // are taken from its constants, so a change there is tested here as well.
    request.timeLimit = std::chrono::minutes(10);
    request.killGrace = CartridgeEngine::killGrace;
    request.cpuSeconds = CartridgeEngine::cpuSeconds;
    const ChildProcess::Outcome outcome = ChildProcess::run(request);
    // The signal is looked at first, so output written before the runner was killed cannot pass
    // for a complete reply.
    return outcome.signaled ? QByteArray("signaled") : outcome.output;
}

// How a call ended: "ok", "timedOut", "invalidResponse", "missingRunner", "invalidFile",
// the message of a rejection, or "error: " and the message of any other Error.
QString outcome(const std::function<void()> &call)
{
    // Handlers are tried in order, so the one for CartridgeError has to stay ahead of the one for
    // Error; the other way round, a timeout would be reported as "error: " and a message.
    // Exceptions of other types are not caught and fail the test through QTest.
    try {
        call();
        return QStringLiteral("ok");
    } catch (const CartridgeError &e) {
        switch (e.kind()) {
        case CartridgeError::Kind::rejected:
            return e.message();
        case CartridgeError::Kind::timedOut:
            return QStringLiteral("timedOut");
        case CartridgeError::Kind::invalidResponse:
            return QStringLiteral("invalidResponse");
        case CartridgeError::Kind::missingRunner:
            return QStringLiteral("missingRunner");
        case CartridgeError::Kind::invalidFile:
            return QStringLiteral("invalidFile");
        }
    } catch (const Error &e) {
        return QStringLiteral("error: ") + e.message();
    }
    // Reached only when kind() returns a value that no case names. No row expects an empty text,
    // so such a kind makes the comparison fail.
    return {};
}

// The source is taken by value because a coroutine keeps its parameters in its own frame: a
// reference could dangle once the first suspension has returned control to the caller.
tv::Task<QString> cancelledCaller(QString source)
{
    const CartridgeResult r = co_await CartridgeEngine::evaluate(source, sampleContext(), CartridgeHook::turn, QString());
    co_return r.prompt.value_or(QString());
}

} // namespace

class TestScriptsEngine : public QObject {
    Q_OBJECT

    QTemporaryDir m_standins;
    // The mode doubles as the file name, so the path returned exists only for the modes linked in
    // initTestCase.
    QString standin(const QString &mode) const { return m_standins.filePath(mode); }

private Q_SLOTS:
    // QTest calls this once before the first test, and a failed check here stops the whole run.
    void initTestCase()
    {
        QVERIFY(m_standins.isValid());
        // All links lead to the same program, so the name it is started under is what tells the
        // modes apart. A new mode needs an entry in this list, or the engine reports a missing
        // runner.
        for (const char *mode : {"canned", "echo", "crash", "early", "ignoreterm"})
            QVERIFY(QFile::link(QStringLiteral(STANDIN_RUNNER), standin(QLatin1String(mode))));
    }

    // ---- the real runner ----------------------------------------------------------------

    void hooksMapOntoResultKeys_data()
    {
        // Each row must stream its cells in this order and with these types. A bare string literal
        // is stored as QString, which suits the source and state columns; the expected column is a
        // QByteArray and so needs the explicit wrapping.
        QTest::addColumn<QString>("source");
        QTest::addColumn<CartridgeHook>("hook");
        QTest::addColumn<QString>("state");
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<QByteArray>("expected");
        // A typed empty value, because streaming std::nullopt itself would store a cell of another
        // type than the column's.
        const std::optional<QString> none;

        QTest::newRow("turn: the template's shape")
            << "module.exports = {\n  name: \"Tpl\",\n  prompt: ({ agent, turn }) => `You are ${agent.name}, turn ${turn}.`,\n};\n"
            << CartridgeHook::turn << "" << none << QByteArray(R"({"name":"Tpl","prompt":"You are Ada, turn 2."})");
        // Two spellings meet here: the script's camelCase names become snake_case result keys, so
        // maxTokens arrives as max_tokens and liveReply as has_on_reply. agentName may be a
        // function of the context, and the returned state object comes back as its JSON text.
        QTest::newRow("turn: returned object and exported settings")
            << "exports.agentName = (c) => c.chat.title + ' guide'; exports.maxTokens = 300;\n"
               "exports.prompt = () => ({ prompt: 'p', temperature: 0.2, liveReply: true, state: { a: 1 } });"
            << CartridgeHook::turn << "" << none
            << QByteArray("{\"prompt\":\"p\",\"temperature\":0.2,\"has_on_reply\":true,\"state\":\"{\\\"a\\\":1}\",\"agent_name\":\"Trip plans guide\",\"max_tokens\":300}");
        // The state travels as JSON text but reaches the hook parsed: {"n":4} gives s.n = 4, the
        // prompt "n=4" and the new state {"n":5}.
        QTest::newRow("turn: state in, new state out")
            << "module.exports = { prompt: (c, s) => ({ prompt: 'n=' + s.n, state: { n: s.n + 1 } }) };"
            << CartridgeHook::turn << R"({"n":4})" << none << QByteArray("{\"prompt\":\"n=4\",\"state\":\"{\\\"n\\\":5}\"}");
        // A hook that says nothing about the state gets the old text handed back, so storing the
        // result's state does not lose it.
        QTest::newRow("turn: state kept when none is returned")
            << "module.exports = { prompt: 'fixed' };" << CartridgeHook::turn << R"({"n":4})" << none
            << QByteArray("{\"prompt\":\"fixed\",\"state\":\"{\\\"n\\\":4}\"}");
        // Null is different from leaving the key out: the result then carries an empty text, which
        // replaces the old state "[1]".
        QTest::newRow("turn: state null clears it")
            << "module.exports = { prompt: () => ({ prompt: 'p', state: null }) };" << CartridgeHook::turn << "[1]" << none
            << QByteArray(R"({"prompt":"p","state":""})");
        // Joins one value from each corner of the context. sampleContext() never sets partial, so
        // the false in the expected line is its default.
        QTest::newRow("turn: context reaches the script")
            << "module.exports = { prompt: (c) => [c.chat.id, c.messages.length, c.messages[1].display, c.messages[2].hidden,"
               " c.messages[0].createdAt, c.trigger, c.partial, c.idle_seconds, c.now].join('|') };"
            << CartridgeHook::turn << "" << none
            << QByteArray(R"({"prompt":"7|3|HI!|true|2026-01-01T10:00:00Z|user|false|55.5|2026-01-01T10:01:00Z"})");
        // The prompt is async, so the runner has to wait for its promise. more.a + more.b is 3,
        // "x-y-3" becomes "x+y+3", and 10n ** 20n is a one with twenty zeros, which a plain number
        // would print in another form.
        QTest::newRow("turn: modern syntax")
            << "const base = { a: 1 };\nconst more = { ...base, b: 2 };\n"
               "module.exports = { prompt: async (c) => { const n = await Promise.resolve(more.a + more.b);"
               " return `x-y-${n}`.replaceAll('-', '+') + (c?.agent?.name ?? '') + String(10n ** 20n); } };"
            << CartridgeHook::turn << "" << none << QByteArray(R"({"prompt":"x+y+3Ada100000000000000000000"})");
        // The string literal holds a, NUL and b, hence length 3. Were the source cut at the NUL
        // anywhere on its way, the runner would see an unclosed string and report a syntax error.
        QTest::newRow("turn: a NUL character in the source")
            << QStringLiteral("module.exports = { prompt: () => \"a") + QChar(0) + QStringLiteral("b\".length + \":ok\" };")
            << CartridgeHook::turn << "" << none << QByteArray(R"({"prompt":"3:ok"})");
        QTest::newRow("reply: a text is the display")
            << "module.exports = { prompt: 'p', reply: (c, text) => text.toUpperCase() };" << CartridgeHook::reply << ""
            << std::optional<QString>(QStringLiteral("done")) << QByteArray(R"({"display":"DONE"})");
        // Every key a reply can return, in one object. The injected list passes through as it is,
        // while the state is turned into text, which is why its quotes are escaped once more.
        QTest::newRow("reply: object keys")
            << "module.exports = { reply: (c, text, s) => ({ display: '*' + text, data: 'm', respond: true,"
               " inject: [{ role: 'user', text: 'again' }], state: { seen: text } }) };"
            << CartridgeHook::reply << "" << std::optional<QString>(QStringLiteral("r"))
            << QByteArray("{\"display\":\"*r\",\"data\":\"m\",\"respond\":true,\"inject\":[{\"role\":\"user\",\"text\":\"again\"}],\"state\":\"{\\\"seen\\\":\\\"r\\\"}\"}");
        // A script without a reply hook is no error: the result is simply empty, and its prompt is
        // not reported for this hook.
        QTest::newRow("reply: no reply hook")
            << "module.exports = { prompt: 'p' };" << CartridgeHook::reply << "" << std::optional<QString>(QString())
            << QByteArray("{}");
        QTest::newRow("info: tick period") << "module.exports = { tickEvery: 30, prompt: 'p' };" << CartridgeHook::info << ""
                                           << none << QByteArray(R"({"tick_every":30})");
        QTest::newRow("info: no timer") << "module.exports = { prompt: 'p' };" << CartridgeHook::info << "" << none
                                        << QByteArray("{}");
        // The state "41" has to arrive as a number: 41 + 1 gives "42", whereas a text would give
        // "411". Also shows that an explicit respond: false is kept and not dropped as if absent.
        QTest::newRow("tick: keys")
            << "module.exports = { tick: (c, s) => ({ next: 12, respond: false, inject: [{ role: 'system', text: c.trigger }],"
               " state: s + 1 }) };"
            << CartridgeHook::tick << "41" << none
            << QByteArray(R"({"next":12,"respond":false,"inject":[{"role":"system","text":"user"}],"state":"42"})");
    }

    // Compares the whole object, so an unexpected extra key fails a row just as a missing one
    // does.
    void hooksMapOntoResultKeys()
    {
        QFETCH(QString, source);
        QFETCH(CartridgeHook, hook);
        QFETCH(QString, state);
        QFETCH(std::optional<QString>, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(fields(run(source, hook, state, text)), object(expected));
    }

    // Each row is a script run under the turn hook and the exact message the user gets, including
    // the "Script: " in front. A plain Error gives its message alone, other error types keep their
    // name, as in "TypeError: nope", and a thrown text is used as it is.
    void scriptFailuresAreRejections_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("expected");
        QTest::newRow("thrown error") << "module.exports = { prompt: () => { throw new Error('boom'); } };"
                                      << "Script: boom";
        QTest::newRow("thrown at load") << "throw new Error('at load');" << "Script: at load";
        QTest::newRow("rejected promise") << "module.exports = { prompt: async () => { throw new TypeError('nope'); } };"
                                          << "Script: TypeError: nope";
        QTest::newRow("thrown text") << "module.exports = { prompt: () => { throw 'plain'; } };" << "Script: plain";
        QTest::newRow("syntax error with its line") << "// first\nmodule.exports = {\n  prompt: () => 1 +* 2,\n};"
                                                     << "Script: SyntaxError: Unexpected token '*' (line 3)";
        // Found only at the end of the text: the file's last line, with or without a final line break.
        const QString unclosed = QStringLiteral("// one\n// two\nmodule.exports = {\n  prompt() {\n    return 'p';\n  },\n// seven");
        QTest::newRow("unclosed at the end") << unclosed << "Script: SyntaxError: Unexpected end of script (line 7)";
        QTest::newRow("unclosed, final line break") << unclosed + QLatin1Char('\n') << "Script: SyntaxError: Unexpected end of script (line 7)";
        // Each CR LF pair has to count as one break; counted separately, the number would come out
        // about twice as high.
        QTest::newRow("unclosed, CR LF line breaks") << QString(unclosed + QLatin1Char('\n')).replace(QStringLiteral("\n"), QStringLiteral("\r\n"))
                                                     << "Script: SyntaxError: Unexpected end of script (line 7)";
        QTest::newRow("no prompt") << "module.exports = { name: 'x' };" << "Script: Prompt is empty";
        // max_tokens is the protocol's spelling, not the script's maxTokens. Unknown keys are
        // refused, so that a misspelt setting is not silently lost.
        QTest::newRow("misspelt key")
            << "module.exports = { prompt: () => ({ prompt: 'p', max_tokens: 100 }) };"
            << "Script: TypeError: prompt() returned an unknown key \"max_tokens\"";
        // Every object inherits toString, so a lookup of allowed keys that follows the prototype
        // chain would accept it by mistake.
        QTest::newRow("inherited name is no key") << "module.exports = { prompt: () => ({ prompt: 'p', toString: 1 }) };"
                                                  << "Script: TypeError: prompt() returned an unknown key \"toString\"";
        // Must be reported as a message of its own and not as "timedOut": with no work left, the
        // promise can no longer settle, so there is nothing to wait for.
        QTest::newRow("promise that never settles") << "module.exports = { prompt: () => new Promise(() => {}) };"
                                                    << "Script: The hook did not finish: it waits for a promise that never settles";
        QTest::newRow("unserialisable result") << "module.exports = { prompt: () => ({ prompt: 'p', state: 1n }) };"
                                               << "Script: TypeError: JSON.stringify cannot serialize BigInt.";
    }

    void scriptFailuresAreRejections()
    {
        QFETCH(QString, source);
        QFETCH(QString, expected);
        QCOMPARE(outcome([&] { run(source, CartridgeHook::turn); }), expected);
    }

    // Each name that exists as a global would be listed in the prompt, so a failure shows which
    // one appeared. With none found, join() gives an empty text and the prompt falls back to
    // "none", which also avoids the empty-prompt rejection.
    void scriptSeesNoHostFacilities()
    {
        const QString source = QStringLiteral(
            "module.exports = { prompt: () => ['require', 'process', 'fetch', 'setTimeout', 'XMLHttpRequest', 'print',"
            " 'load', 'readFile', 'Deno', 'Bun'].filter((n) => typeof globalThis[n] !== 'undefined').join(',') || 'none' };");
        QCOMPARE(run(source, CartridgeHook::turn).prompt, QStringLiteral("none"));
    }

    // The library is pointed at a directory that does not exist yet, and the example is read
    // straight away, so creating the library has to have put the file there.
    void exampleScriptRunsEveryHook()
    {
        QTemporaryDir data;
        const CartridgeLibrary library(data.filePath(QStringLiteral("Scripts")));
        const QString source = CartridgeLibrary::readScript(library.directory() + QStringLiteral("/Example Script.tolvane"));

        const CartridgeResult turn = run(source, CartridgeHook::turn);
        QCOMPARE(turn.name, QStringLiteral("Example Script"));
        QVERIFY2(turn.prompt->contains(QStringLiteral("Ada")), qPrintable(*turn.prompt));
        QCOMPARE(turn.temperature, 0.7);

        QCOMPARE(run(source, CartridgeHook::info).tickEvery, 600.0);
        // Three line breaks in a row are reduced to two by the example's reply hook.
        QCOMPARE(run(source, CartridgeHook::reply, QString(), QStringLiteral("a\n\n\nb")).display, QStringLiteral("a\n\nb"));

        // The state is passed along by hand from here on, as the application would between runs:
        // the tick after two quiet hours leaves a state, the next turn reads it and welcomes the
        // user back, and the state returned by that turn goes into a last tick with 55.5 idle
        // seconds, which injects nothing.
        CartridgeContext quiet = sampleContext();
        quiet.idleSeconds = 7200;
        const CartridgeResult tick = run(source, CartridgeHook::tick, QString(), std::nullopt, QString(), quiet);
        // Checked before the next line dereferences it, since reading an empty optional is
        // undefined.
        QVERIFY(tick.state);
        const CartridgeResult welcome = run(source, CartridgeHook::turn, *tick.state);
        QVERIFY2(welcome.prompt->contains(QStringLiteral("welcome them back")), qPrintable(*welcome.prompt));
        QVERIFY(!run(source, CartridgeHook::tick, *welcome.state, std::nullopt, QString(), sampleContext()).inject);
    }

    void endlessLoopIsStoppedByTheWatchdog()
    {
        // Started before the call, so it covers the runner's start as well. The bound below is 100
        // ms short of two seconds to allow for timer tolerance, and there is no upper bound, since
        // a loaded machine may take longer.
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(outcome([] { run(QStringLiteral("module.exports = { prompt: () => { for (;;) {} } };"), CartridgeHook::turn); }),
                 QStringLiteral("timedOut"));
        // Not before its two seconds; the loop itself never ends, so the run ending at all is the
        // watchdog's doing.
        QVERIFY(clock.elapsed() >= 1900);
    }

    // Any end other than the script's own RangeError, such as a signal, gives a different text and
    // fails the comparison. At one bad end in eight runs, twelve runs would meet at least one
    // about four times in five (1 - 0.875^12 is roughly 0.8).
    void unboundedAllocationEndsInAnError()
    {
        const QString source = QStringLiteral(
            "module.exports = { prompt: () => { const all = []; for (;;) all.push(new Array(4096).fill({ x: all.length })); } };");
        // The runner's address-space cap ends it. Near the cap the engine sometimes ends itself
        // rather than failing the script's allocation (about one run in eight): several runs, so
        // that such an end does not pass unseen. Reaching the cap takes about a second on a quiet
        // machine, so these runs are not timed by the watchdog.
        for (int attempt = 0; attempt < 12; ++attempt)
            QCOMPARE(unhurriedTurn(source), QByteArray(R"({"error":"RangeError: Out of memory"})"));
    }

    // The list is emptied once it holds more than 2000 arrays, so there is steady work for the
    // collector while memory stays bounded. Date.now() measures wall-clock time, so the script
    // runs for 1.5 seconds however much processor time its threads add up to; a run ended by a
    // signal would return "signaled".
    void allocatingRunWithinItsTimeIsNotCutShort()
    {
        // Most of the time limit spent computing, with the collector's threads adding to the
        // processor time: the processor-time limit must leave the run its whole time.
        const QString source = QStringLiteral(
            "module.exports = { prompt: () => { const end = Date.now() + 1500; let keep = [], n = 0;"
            " while (Date.now() < end) { keep.push(new Array(1000).fill({ x: n++ })); if (keep.length > 2000) keep = []; }"
            " return 'finished'; } };");
        QCOMPARE(unhurriedTurn(source), QByteArray(R"({"prompt":"finished"})"));
    }

    // The script needs 400 ms and the cancel comes after 100, in the middle of the run. The full
    // answer must still arrive: cancelling the caller neither abandons the child process nor
    // discards its result.
    void cancellingTheCallerWaitsForTheRun()
    {
        const QString source = QStringLiteral(
            "module.exports = { prompt: () => { const end = Date.now() + 400; while (Date.now() < end) {} return 'finished'; } };");
        const tv::Task<QString> caller = cancelledCaller(source);
        // The timer needs a running event loop, so it can fire only from within the wait on the
        // next line. The task is captured by copy, and cancelling the copy is meant to reach the
        // same coroutine.
        QTimer::singleShot(100, [caller] { caller.cancel(); });
        QCOMPARE(tv::wait(caller, 60s), QStringLiteral("finished"));
    }

    // ---- the application's side, through stand-ins ------------------------------------

    void missingRunnerComesFirst()
    {
        // Too large and without a runner at once: the expected outcome shows that the runner is
        // looked for before the request is measured.
        const QString oversized(CartridgeEngine::maxRequestBytes + 10, QLatin1Char('a'));
        QCOMPARE(outcome([&] { run(oversized, CartridgeHook::turn, {}, {}, m_standins.filePath(QStringLiteral("absent"))); }),
                 QStringLiteral("missingRunner"));
        // The file exists but has no execute permission, which counts as no runner at all.
        QFile plain(m_standins.filePath(QStringLiteral("not-executable")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        QCOMPARE(outcome([&] { run(QString(), CartridgeHook::turn, {}, {}, plain.fileName()); }), QStringLiteral("missingRunner"));
    }

    void unstartableRunnerPassesTheSystemError()
    {
        QFile garbage(m_standins.filePath(QStringLiteral("garbage")));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(64, '\x01'));
        garbage.close();
        // With the execute bit set, the file gets past the check for a missing runner, and the
        // failure moves on to the system's attempt to start 64 bytes that are no program. The rest
        // of the message is the system's wording, so only its beginning is compared.
        garbage.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString result = outcome([&] { run(QString(), CartridgeHook::turn, {}, {}, garbage.fileName()); });
        QVERIFY2(result.startsWith(QLatin1String("error: The script runner could not be started: ")), qPrintable(result));
    }

    void requestDocumentAndSizeLimit()
    {
        // The echo stand-in reports the size of what it received; a source of plain letters
        // adds exactly its length to the request.
        const CartridgeResult empty = run(QString(), CartridgeHook::turn, {}, {}, standin(QStringLiteral("echo")));
        const qsizetype base = empty.name->toLongLong();
        // The letter a takes one byte in UTF-8 and is not escaped in JSON, so base plus this
        // length is exactly maxRequestBytes, and the limit itself is still allowed.
        const QString fits(CartridgeEngine::maxRequestBytes - base, QLatin1Char('a'));
        QCOMPARE(run(fits, CartridgeHook::turn, {}, {}, standin(QStringLiteral("echo"))).name,
                 QString::number(CartridgeEngine::maxRequestBytes));
        // One byte more is refused before anything starts (a crashing runner would time out).
        QCOMPARE(outcome([&] { run(fits + QLatin1Char('a'), CartridgeHook::turn, {}, {}, standin(QStringLiteral("crash"))); }),
                 QStringLiteral("Script: Conversation history is too large for the script"));

        // Taken from the first run, whose source is empty, so the document is small and shows the
        // request just as the runner receives it.
        const QJsonObject request = object(empty.data->toUtf8());
        QCOMPARE(request.value(QStringLiteral("hook")).toString(), QStringLiteral("turn"));
        QCOMPARE(request.value(QStringLiteral("state")).toString(), QString());
        const QJsonObject context = request.value(QStringLiteral("context")).toObject();
        QCOMPARE(context, sampleContext().toJson());
        // Every key is written, also for an empty context.
        const QStringList keys{QStringLiteral("turn"), QStringLiteral("agent"), QStringLiteral("chat"), QStringLiteral("messages"),
                               QStringLiteral("trigger"), QStringLiteral("partial"), QStringLiteral("now"), QStringLiteral("idle_seconds")};
        // QJsonObject::keys() returns its keys sorted, so the expected list is sorted too before
        // the comparison.
        QCOMPARE(CartridgeContext().toJson().keys(), [&] { QStringList k = keys; k.sort(); return k; }());
        // The third message has an empty display and empty data; both keys must still be written,
        // so that a script finds a text there and not undefined.
        const QJsonObject message = context.value(QStringLiteral("messages")).toArray().at(2).toObject();
        QCOMPARE(message, object(R"({"role":"system","text":"note","display":"","hidden":true,"data":"","createdAt":"2026-01-01T10:00:06Z"})"));
        QCOMPARE(context.value(QStringLiteral("chat")).toObject(), object(R"({"title":"Trip plans","id":7})"));
    }

    void runnerThatStopsReadingIsStillJudged()
    {
        // Far more than the socket holds, so the write meets a closed reader; that must neither
        // raise SIGPIPE here nor lose the reply already written.
        const QString large(CartridgeEngine::maxRequestBytes / 2, QLatin1Char('a'));
        QCOMPARE(run(large, CartridgeHook::turn, {}, {}, standin(QStringLiteral("early"))).prompt, QStringLiteral("early"));
    }

    // Whether the optional is set decides if the key is sent, not whether its text is empty: a
    // reply that has no characters yet still has to reach the script as "".
    void textKeyOnlyForTheReplyHook_data()
    {
        QTest::addColumn<CartridgeHook>("hook");
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<bool>("hasText");
        QTest::newRow("info") << CartridgeHook::info << std::optional<QString>() << false;
        QTest::newRow("turn") << CartridgeHook::turn << std::optional<QString>() << false;
        QTest::newRow("tick") << CartridgeHook::tick << std::optional<QString>() << false;
        QTest::newRow("reply with text") << CartridgeHook::reply << std::optional<QString>(QStringLiteral("partial")) << true;
        QTest::newRow("reply with empty text") << CartridgeHook::reply << std::optional<QString>(QString()) << true;
    }

    void textKeyOnlyForTheReplyHook()
    {
        QFETCH(CartridgeHook, hook);
        QFETCH(std::optional<QString>, text);
        QFETCH(bool, hasText);
        const CartridgeResult echoed = run(QString(), hook, {}, text, standin(QStringLiteral("echo")));
        const QJsonObject request = object(echoed.data->toUtf8());
        QCOMPARE(request.value(QStringLiteral("hook")).toString(), rawValue(hook));
        QCOMPARE(request.contains(QStringLiteral("text")), hasText);
        // A null QString is sent as "" and compares equal to it, so the row with the empty text
        // passes here too. The check also guards the dereference in the rows that have no text.
        if (hasText)
            QCOMPARE(request.value(QStringLiteral("text")).toString(), *text);
    }

    void replyChecks_data()
    {
        QTest::addColumn<CartridgeHook>("hook");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("expected");
        const auto turn = CartridgeHook::turn;
        const auto tick = CartridgeHook::tick;
        const auto info = CartridgeHook::info;
        const auto reply = CartridgeHook::reply;

        // An error text outranks everything else in the reply, even a usable prompt. An empty one
        // still rejects, leaving just the prefix, while a number or null under the same key does
        // not count as an error.
        QTest::newRow("error text") << turn << R"({"error":"bad thing","prompt":"p"})" << "Script: bad thing";
        QTest::newRow("empty error text") << turn << R"({"error":""})" << "Script: ";
        QTest::newRow("error number is ignored") << turn << R"({"error":5,"prompt":"p"})" << "ok";
        QTest::newRow("error null is ignored") << turn << R"({"error":null,"prompt":"p"})" << "ok";

        // The turn hook needs a prompt with something other than white space in it; absent, null,
        // empty and blank give the same message. The three rows for the other hooks show that they
        // may do without.
        QTest::newRow("turn prompt absent") << turn << "{}" << "Script: Prompt is empty";
        QTest::newRow("turn prompt null") << turn << R"({"prompt":null})" << "Script: Prompt is empty";
        QTest::newRow("turn prompt empty") << turn << R"({"prompt":""})" << "Script: Prompt is empty";
        QTest::newRow("turn prompt blank") << turn << "{\"prompt\":\" \\n\\t\\r\\n \"}" << "Script: Prompt is empty";
        QTest::newRow("info without prompt") << info << R"({"prompt":" "})" << "ok";
        QTest::newRow("reply without prompt") << reply << "{}" << "ok";
        QTest::newRow("tick without prompt") << tick << R"({"prompt":null})" << "ok";

        // Ends in a comma because it goes in front of the state key in the rows below; without a
        // prompt they would be rejected before the state is measured.
        const QString p = QStringLiteral(R"("prompt":"p",)");
        // Exactly 65536 bytes still pass, and one more is refused.
        QTest::newRow("state 65536 bytes") << turn << "{" + p + "\"state\":\"" + QString(65536, QLatin1Char('s')) + "\"}" << "ok";
        QTest::newRow("state 65537 bytes") << turn << "{" + p + "\"state\":\"" + QString(65537, QLatin1Char('s')) + "\"}"
                                           << "Script: state must be under 64 KB as JSON";
        // The limit counts UTF-8 bytes, not characters: this letter takes two, so 32768 of them
        // make 65536 and pass, while 32769 make 65538 and fail.
        QTest::newRow("state 32768 two-byte characters") << turn << "{" + p + "\"state\":\"" + QString(32768, QChar(0xe9)) + "\"}" << "ok";
        QTest::newRow("state 32769 two-byte characters") << turn << "{" + p + "\"state\":\"" + QString(32769, QChar(0xe9)) + "\"}"
                                                         << "Script: state must be under 64 KB as JSON";

        // Both ends of the range are allowed. The half seconds just outside show that the value is
        // compared as it is: rounded first, 9.5 would have passed as 10.
        QTest::newRow("tick_every 10") << info << R"({"tick_every":10})" << "ok";
        QTest::newRow("tick_every 86400") << info << R"({"tick_every":86400})" << "ok";
        QTest::newRow("tick_every 9.5") << info << R"({"tick_every":9.5})" << "Script: tick_every must be between 10 and 86400 seconds";
        QTest::newRow("tick_every 86400.5") << info << R"({"tick_every":86400.5})" << "Script: tick_every must be between 10 and 86400 seconds";
        QTest::newRow("next 10") << tick << R"({"next":10})" << "ok";
        QTest::newRow("next 86400") << tick << R"({"next":86400})" << "ok";
        QTest::newRow("next 9.5") << tick << R"({"next":9.5})" << "Script: next must be between 10 and 86400 seconds";
        QTest::newRow("next 86400.5") << tick << R"({"next":86400.5})" << "Script: next must be between 10 and 86400 seconds";
        // The range is checked for any hook that returns the key, though the turn hook has no use
        // for a next tick.
        QTest::newRow("next from a turn hook") << turn << R"({"prompt":"p","next":5})" << "Script: next must be between 10 and 86400 seconds";
        QTest::newRow("temperature 0") << turn << R"({"prompt":"p","temperature":0})" << "ok";
        QTest::newRow("temperature 1.5") << turn << R"({"prompt":"p","temperature":1.5})" << "ok";
        QTest::newRow("temperature -0.1") << turn << R"({"prompt":"p","temperature":-0.1})" << "Script: temperature must be between 0 and 1.5";
        QTest::newRow("temperature 1.6") << turn << R"({"prompt":"p","temperature":1.6})" << "Script: temperature must be between 0 and 1.5";
        QTest::newRow("max_tokens 64") << turn << R"({"prompt":"p","max_tokens":64})" << "ok";
        QTest::newRow("max_tokens 8192") << turn << R"({"prompt":"p","max_tokens":8192})" << "ok";
        QTest::newRow("max_tokens 63") << turn << R"({"prompt":"p","max_tokens":63})" << "Script: max_tokens must be between 64 and 8192";
        QTest::newRow("max_tokens 8193") << turn << R"({"prompt":"p","max_tokens":8193})" << "Script: max_tokens must be between 64 and 8192";
        // Whether the number is whole is decided while the reply is read, before its range is
        // checked. So 1e300 does not get the range message, and 100.5 fails although it lies
        // between 64 and 8192.
        QTest::newRow("max_tokens huge") << turn << R"({"prompt":"p","max_tokens":1e300})" << "error: The script's result could not be read: \"max_tokens\" must be a whole number.";
        QTest::newRow("max_tokens 100.5") << turn << R"({"prompt":"p","max_tokens":100.5})" << "error: The script's result could not be read: \"max_tokens\" must be a whole number.";
        // All three values are out of range, and the message names tick_every, so the order of the
        // checks is part of what is tested.
        QTest::newRow("first failing check wins") << turn << R"({"prompt":"p","tick_every":5,"temperature":9,"max_tokens":1})"
                                                  << "Script: tick_every must be between 10 and 86400 seconds";
        QTest::newRow("empty prompt before bad state") << turn << "{\"state\":\"" + QString(65537, QLatin1Char('s')) + "\"}"
                                                       << "Script: Prompt is empty";

        // A value of the wrong type is not the script's rejection but an unreadable result, hence
        // the "error: " form instead of "Script: ".
        QTest::newRow("prompt of the wrong type") << turn << R"({"prompt":5})" << "error: The script's result could not be read: \"prompt\" must be a text.";
        QTest::newRow("respond not a boolean") << tick << R"({"respond":1})" << "error: The script's result could not be read: \"respond\" must be true or false.";
        QTest::newRow("injection without text") << tick << R"({"inject":[{"role":"user"}]})"
                                                << "error: The script's result could not be read: \"inject\" must be a list of objects with the texts \"role\" and \"text\".";
        QTest::newRow("unknown keys are ignored") << turn << R"({"prompt":"p","colour":[1,2]})" << "ok";

        // Valid JSON that is no object gives invalidResponse, while text the parser refuses passes
        // on the parser's message. A bare number belongs to the second group here.
        QTest::newRow("empty array") << turn << "[]" << "invalidResponse";
        QTest::newRow("bare number") << turn << "5" << "not JSON";
        QTest::newRow("empty reply") << turn << "" << "not JSON";
        QTest::newRow("not JSON") << turn << "{prompt: 'p'}" << "not JSON";
    }

    void replyChecks()
    {
        QFETCH(CartridgeHook, hook);
        QFETCH(QString, reply);
        QFETCH(QString, expected);
        const QString result = outcome([&] { run(reply, hook, {}, {}, standin(QStringLiteral("canned"))); });
        // The parser's own wording is passed on; only its presence matters here.
        if (expected == QLatin1String("not JSON"))
            QVERIFY2(result.startsWith(QLatin1String("error: The script runner's reply is not JSON: ")), qPrintable(result));
        else
            QCOMPARE(result, expected);
    }

    void resultIsPassedOnUntouched()
    {
        const CartridgeResult r = run(QStringLiteral("{\"prompt\":\"  keep me \\n\",\"agent_name\":\" Bo \",\"display\":\"\",\"inject\":[],\"has_on_reply\":false,\"max_tokens\":100.0}"),
                                      CartridgeHook::turn, {}, {}, standin(QStringLiteral("canned")));
        QCOMPARE(r.prompt, QStringLiteral("  keep me \n"));
        QCOMPARE(r.agentName, QStringLiteral(" Bo "));
        // Comparing an optional with a plain value fails when the optional is empty, so these
        // lines also prove that an empty text, an empty list and false arrive as present fields.
        QCOMPARE(r.display, QString());
        QCOMPARE(r.inject, QList<CartridgeInjection>());
        QCOMPARE(r.hasOnReply, false);
        QCOMPARE(r.maxTokens, 100);
        // Keys the reply did not contain must stay unset and not turn into empty texts or zeros.
        QVERIFY(!r.state && !r.respond && !r.next && !r.name);
    }

    void replySizeLimit()
    {
        const QString head = QStringLiteral(R"({"prompt":"p","data":")");
        const QString tail = QStringLiteral(R"("})");
        const QString exact = head + QString(CartridgeEngine::maxReplyBytes - head.size() - tail.size(), QLatin1Char('x')) + tail;
        // The sizes above count characters. This confirms that they equal the bytes the limit is
        // measured in, which holds because the text is plain ASCII.
        QCOMPARE(exact.toUtf8().size(), CartridgeEngine::maxReplyBytes);
        QCOMPARE(run(exact, CartridgeHook::turn, {}, {}, standin(QStringLiteral("canned"))).data->size(),
                 CartridgeEngine::maxReplyBytes - head.size() - tail.size());
        const QString over = head + QString(CartridgeEngine::maxReplyBytes - head.size() - tail.size() + 1, QLatin1Char('x')) + tail;
        QCOMPARE(outcome([&] { run(over, CartridgeHook::turn, {}, {}, standin(QStringLiteral("canned"))); }),
                 QStringLiteral("invalidResponse"));
        // Far more than the limit, with the runner blocked on a full pipe, is refused the same way.
        const QString flood = head + QString(4 * CartridgeEngine::maxReplyBytes, QLatin1Char('x')) + tail;
        QCOMPARE(outcome([&] { run(flood, CartridgeHook::turn, {}, {}, standin(QStringLiteral("canned"))); }),
                 QStringLiteral("invalidResponse"));
    }

    void exitStatusIsNotLookedAt()
    {
        // The state text "exit1" is all that sets this call apart from an ordinary canned run. A
        // complete reply counts whatever status the process ends with.
        QCOMPARE(run(QStringLiteral(R"({"prompt":"p"})"), CartridgeHook::turn, QStringLiteral("exit1"), {},
                     standin(QStringLiteral("canned"))).prompt,
                 QStringLiteral("p"));
    }

    // Uses the info hook, for which "{}" would be an acceptable reply, so the failure can come
    // only from the way the process ended. A crash is reported under the same kind as running out
    // of time.
    void crashIsTimedOut()
    {
        QCOMPARE(outcome([&] { run(QStringLiteral("{}"), CartridgeHook::info, {}, {}, standin(QStringLiteral("crash"))); }),
                 QStringLiteral("timedOut"));
    }

    void runnerIgnoringTerminationIsKilled()
    {
        // The bound below is the two-second limit plus the one-second kill grace, less 100 ms of
        // tolerance; an earlier end would mean that the grace period was not granted.
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(outcome([&] { run(QStringLiteral("{}"), CartridgeHook::info, {}, {}, standin(QStringLiteral("ignoreterm"))); }),
                 QStringLiteral("timedOut"));
        // SIGTERM at two seconds changed nothing; SIGKILL a second later ended it.
        QVERIFY(clock.elapsed() >= 2900);
    }

    // ---- errors -------------------------------------------------------------------------

    // Two rejections are the same error only when the script said the same thing.
    void errorsAreEqualByKindAndText()
    {
        QVERIFY(CartridgeError::rejected(QStringLiteral("a")) == CartridgeError::rejected(QStringLiteral("a")));
        QVERIFY(CartridgeError::rejected(QStringLiteral("a")) != CartridgeError::rejected(QStringLiteral("b")));
        QVERIFY(CartridgeError::timedOut() == CartridgeError::timedOut());
        QVERIFY(CartridgeError::timedOut() != CartridgeError::invalidResponse());
        // A rejection with no text at all is still told apart from another kind, so the kind has
        // to be compared as well as the text.
        QVERIFY(CartridgeError::rejected(QString()) != CartridgeError::invalidFile());
    }
};

// Creates a QCoreApplication without any GUI, which is enough for the timers and the waiting used
// here. The moc file is included because a class with Q_OBJECT is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestScriptsEngine)
#include "test_cartridge_engine.moc"
