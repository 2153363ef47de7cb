// Stand-in for the script runner, for replies the real one never gives. What it does depends
// on the name it is started under (tests link it under several names):
//   canned      prints the request's "source" as its reply; the state "exit1" exits with 1
//   echo        replies {"prompt":"echo","name":<the request's size>,"data":<the request text>},
//               leaving out the text of a request too large to send back
//   crash       aborts at once, reading nothing
//   early       replies {"prompt":"early"} at once, reading nothing, and exits
//   ignoreterm  ignores SIGTERM, reads the request and never answers
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdlib>

#include <unistd.h>

namespace {

QByteArray readAll()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return {};
    return in.readAll();
}

[[noreturn]] void reply(const QByteArray &bytes, int status)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    // Skips exit-time work (and the sanitizer's leak report) like the real runner.
    ::_exit(status);
}

} // namespace

int main(int, char **argv)
{
    const QString mode = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    if (mode == QLatin1String("crash"))
        std::abort();
    if (mode == QLatin1String("early"))
        reply(R"({"prompt":"early"})", 0);
    if (mode == QLatin1String("ignoreterm")) {
        std::signal(SIGTERM, SIG_IGN);
        readAll();
        for (;;)
            ::pause();
    }
    const QByteArray request = readAll();
    const QJsonObject object = QJsonDocument::fromJson(request).object();
    if (mode == QLatin1String("echo")) {
        QJsonObject answer{{QStringLiteral("prompt"), QStringLiteral("echo")},
                           {QStringLiteral("name"), QString::number(request.size())}};
        if (request.size() < 200000)
            answer.insert(QStringLiteral("data"), QString::fromUtf8(request));
        reply(QJsonDocument(answer).toJson(QJsonDocument::Compact), 0);
    }
    const int status = object.value(QStringLiteral("state")).toString() == QLatin1String("exit1") ? 1 : 0;
    reply(object.value(QStringLiteral("source")).toString().toUtf8(), status);
}
