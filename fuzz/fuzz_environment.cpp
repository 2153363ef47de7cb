#include "fuzz/fuzz_environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Qt gets an argument list of its own: it would take out the arguments it knows from the real
// one, which libFuzzer reads after the start-up hook.
int applicationArgc = 1;
char applicationName[] = "tolvane-fuzz";
std::array<char *, 2> applicationArgv{applicationName, nullptr};

// Never destroyed: libFuzzer ends the process with exit(), when Qt's own globals, which the
// application object's destructor uses, may already be gone.
QCoreApplication *application = nullptr;
std::unique_ptr<QTemporaryDir> scratch;
QString scratchPath;

} // namespace

namespace FuzzEnvironment {

void start(Application kind)
{
    if (application)
        return;
    if (kind == Application::gui && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    scratch = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tolvane-fuzz-XXXXXX"));
    if (!scratch->isValid())
        fail("cannot create a scratch folder");
    scratchPath = scratch->path();
    for (const char *variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        qputenv(variable, QFile::encodeName(newFolder(QLatin1String(variable))));
    if (kind == Application::gui)
        application = new QGuiApplication(applicationArgc, applicationArgv.data());
    else
        application = new QCoreApplication(applicationArgc, applicationArgv.data());
}

const QString &scratchFolder()
{
    if (scratchPath.isEmpty())
        fail("scratchFolder() before start()");
    return scratchPath;
}

QString newFolder(const QString &name)
{
    const QString folder = scratchFolder() + QLatin1Char('/') + name;
    if (!QDir().mkpath(folder))
        fail("cannot create a folder in the scratch folder");
    return folder;
}

SecretKey fixedKey()
{
    std::array<unsigned char, SecretKey::size> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<unsigned char>(i);
    return SecretKey::fromRaw(raw.data());
}

QByteArray bytes(const std::uint8_t *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        fail("cannot write a file in the scratch folder");
}

void fail(const char *what)
{
    std::fprintf(stderr, "\n==tolvane-fuzz== %s\n", what);
    std::fflush(stderr);
    std::abort();
}

} // namespace FuzzEnvironment
