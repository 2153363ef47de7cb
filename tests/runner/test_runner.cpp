// The script runner's confinement, seen from outside the process: what the application hands it
// when it starts it, and what the runner takes away itself when something else starts it.
#include "engines/cartridge_engine.h"
#include "support/helper_paths.h"

#include "fixtures/process_table.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Runs for about a second and a half, long enough to be looked at.
const QString busySource = QStringLiteral(
    "module.exports = { prompt: () => { const end = Date.now() + 1500; while (Date.now() < end) {} return 'done'; } };");

QString runnerPath()
{
    return HelperPaths::find(QStringLiteral("TolvaneCartridgeRunner"), false);
}

QByteArray procFile(pid_t pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// The soft and hard values of one line of /proc/<pid>/limits, as written there.
QString limitOf(pid_t pid, const QString &name)
{
    const QRegularExpression line(QStringLiteral("^") + QRegularExpression::escape(name) + QStringLiteral("\\s+(\\S+)\\s+(\\S+)"),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = line.match(QString::fromLatin1(procFile(pid, "limits")));
    return m.hasMatch() ? m.captured(1) + QLatin1Char(' ') + m.captured(2) : QString();
}

// Descriptor number and what it refers to, for every open descriptor of the process.
QMap<int, QString> descriptorsOf(pid_t pid)
{
    QMap<int, QString> open;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &entry : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        open.insert(entry.toInt(), QFile::symLinkTarget(folder + QLatin1Char('/') + entry));
    return open;
}

QByteArray request(const QString &source)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("source"), source},
                                     {QStringLiteral("hook"), QStringLiteral("turn")},
                                     {QStringLiteral("context"), QJsonObject()},
                                     {QStringLiteral("state"), QString()}})
        .toJson(QJsonDocument::Compact);
}

// The runner's reply when started directly, with `environment`, outside the application.
QJsonObject runDirectly(const QString &source, const QStringList &environment)
{
    QProcess runner;
    runner.setProgram(runnerPath());
    runner.setEnvironment(environment);
    runner.start();
    if (!runner.waitForStarted(10000))
        return {};
    runner.write(request(source));
    runner.closeWriteChannel();
    if (!runner.waitForFinished(30000))
        return {};
    return QJsonDocument::fromJson(runner.readAllStandardOutput()).object();
}

} // namespace

class TestRunner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(!runnerPath().isEmpty());
    }

    void startedByTheApplicationItGetsNothingOfOurs()
    {
        // A descriptor the application holds open without close-on-exec, and an environment
        // that carries something.
        QTemporaryFile secret;
        QVERIFY(secret.open());
        const int leaked = ::open(QFile::encodeName(secret.fileName()).constData(), O_RDONLY);
        QVERIFY(leaked >= 0);
        qputenv("TOLVANE_SECRET", "must not reach the runner");
        // Core dumps as allowed as they can be, so that the runner's zero is not inherited.
        rlimit ours{};
        QCOMPARE(::getrlimit(RLIMIT_CORE, &ours), 0);
        const rlimit allowed{ours.rlim_max, ours.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_CORE, &allowed), 0);

        const tv::Task<CartridgeResult> run =
            CartridgeEngine::evaluate(busySource, CartridgeContext(), CartridgeHook::turn, QString());
        const pid_t runner = ProcessTable::waitForChild(::getpid(), runnerPath(), 10s);
        QVERIFY(runner != 0);
        const QByteArray environment = procFile(runner, "environ");
        const QMap<int, QString> descriptors = descriptorsOf(runner);
        const QString coreLimit = limitOf(runner, QStringLiteral("Max core file size"));
        const QString cpuLimit = limitOf(runner, QStringLiteral("Max cpu time"));
        QCOMPARE(tv::wait(run, 30s).prompt, QStringLiteral("done"));
        ::close(leaked);
        qunsetenv("TOLVANE_SECRET");
        ::setrlimit(RLIMIT_CORE, &ours);

        QCOMPARE(environment, QByteArray());
        // Its three streams, and beyond them only what the engine opens for itself.
        QVERIFY2(descriptors.value(0).contains(QLatin1String("socket:")), qPrintable(descriptors.value(0)));
        QVERIFY2(descriptors.value(1).contains(QLatin1String("pipe:")), qPrintable(descriptors.value(1)));
        QCOMPARE(descriptors.value(2), QStringLiteral("/dev/null"));
        QVERIFY2(!descriptors.values().contains(secret.fileName()), qPrintable(QStringList(descriptors.values()).join(u' ')));
        QCOMPARE(coreLimit, QStringLiteral("0 0"));
        QCOMPARE(cpuLimit, QStringLiteral("%1 %2").arg(CartridgeEngine::cpuSeconds).arg(CartridgeEngine::cpuSeconds + 1));
    }

    void startedOtherwiseItClearsItsEnvironment()
    {
        // The time zone is the one setting of the environment a script can see; two far apart
        // must give the same answer.
        const QString source = QStringLiteral("module.exports = { prompt: () => String(new Date(0).getTimezoneOffset()) };");
        const QJsonObject east = runDirectly(source, {QStringLiteral("TZ=Etc/GMT-14")});
        const QJsonObject west = runDirectly(source, {QStringLiteral("TZ=Etc/GMT+12")});
        QVERIFY2(east.contains(QStringLiteral("prompt")), qPrintable(QString::fromUtf8(QJsonDocument(east).toJson())));
        QCOMPARE(east, west);
    }

    void startedOtherwiseItTurnsOffCoreDumps()
    {
        rlimit ours{};
        QCOMPARE(::getrlimit(RLIMIT_CORE, &ours), 0);
        if (ours.rlim_max == 0)
            QSKIP("core dumps cannot be allowed here, so the runner's own limit cannot be told apart");
        QProcess runner;
        runner.setProgram(runnerPath());
        runner.setChildProcessModifier([] {
            rlimit core{};
            ::getrlimit(RLIMIT_CORE, &core);
            core.rlim_cur = core.rlim_max;
            ::setrlimit(RLIMIT_CORE, &core);
        });
        runner.start();
        QVERIFY(runner.waitForStarted(10000));
        const pid_t pid = pid_t(runner.processId());
        // It sets its limit first thing and then waits for its request.
        const bool off = QTest::qWaitFor([&] { return limitOf(pid, QStringLiteral("Max core file size")) == QLatin1String("0 0"); }, 10000);
        runner.closeWriteChannel();
        QVERIFY(runner.waitForFinished(30000));
        QVERIFY(off);
    }
};

QTEST_GUILESS_MAIN(TestRunner)
#include "test_runner.moc"
