// A stand-in for llama-server that behaves as a scenario file says, for what the real server
// will not do on demand: stay unready, die while loading, send malformed or split stream bodies,
// answer with any status. It takes the real server's command line; the "model" path (-m) is the
// scenario file, read again for every request so a test can change it between requests:
//
//   {"models": [503, 503, 200],          statuses of successive GET /v1/models (the last repeats)
//    "exitAfterModels": 2,               exit once that many /v1/models requests were answered
//    "ignoreTerminate": true,            ignore the termination signal (only a kill ends it)
//    "routes": {"/v1/chat/completions": {"status": 200, "body": "text"}
//               "/tokenize": {"chunks": ["<base64>", ...], "delayMs": 30, "repeat": 3}}}
//
// A route with "chunks" writes each chunk separately, delayMs apart, then closes the connection
// (no length, no "[DONE]" unless a chunk holds it). With "repeat" the chunks after the first are
// sent that many more times (-1: until the client goes away), as fast as the client reads. Requests without "Authorization: Bearer "
// + LLAMA_API_KEY get 401. Beside the scenario it writes <scenario>.argv (its arguments and
// whether the key came in its environment) and appends one JSON line per request to
// <scenario>.log (method, path, content type, body).
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <csignal>
#include <memory>

namespace {

QString g_scenario;
QByteArray g_key;
int g_modelsRequests = 0;

QJsonObject scenario()
{
    QFile f(g_scenario);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

void logRequest(const QByteArray &method, const QByteArray &path, const QByteArray &contentType, const QByteArray &body)
{
    QJsonObject entry;
    entry.insert(QStringLiteral("method"), QString::fromLatin1(method));
    entry.insert(QStringLiteral("path"), QString::fromLatin1(path));
    entry.insert(QStringLiteral("contentType"), QString::fromLatin1(contentType));
    entry.insert(QStringLiteral("body"), QString::fromUtf8(body));
    QFile f(g_scenario + QStringLiteral(".log"));
    if (f.open(QIODevice::Append))
        f.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
}

void respond(QTcpSocket *socket, int status, const QByteArray &body)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head + body);
    socket->disconnectFromHost();
}

void respondInChunks(QTcpSocket *socket, int status, const QJsonArray &chunks, int delayMs, int repeat)
{
    socket->write("HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    socket->flush();
    struct Queue {
        QList<QByteArray> chunks;
        qsizetype next = 0;
        int roundsLeft = 0; // -1: without end
    };
    auto queue = std::make_shared<Queue>();
    for (const QJsonValue &c : chunks)
        queue->chunks.append(QByteArray::fromBase64(c.toString().toLatin1()));
    queue->roundsLeft = repeat;
    auto *timer = new QTimer(socket);
    timer->setInterval(delayMs);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, queue] {
        // Only as fast as the client reads, so an endless body does not pile up here.
        if (socket->bytesToWrite() > 1024 * 1024)
            return;
        if (queue->next == queue->chunks.size() && queue->roundsLeft != 0 && queue->chunks.size() > 1) {
            queue->next = 1;
            if (queue->roundsLeft > 0)
                --queue->roundsLeft;
        }
        if (queue->next == queue->chunks.size()) {
            timer->stop();
            socket->disconnectFromHost();
            return;
        }
        socket->write(queue->chunks.at(queue->next++));
        socket->flush();
    });
    timer->start();
}

void handle(QTcpSocket *socket, const QByteArray &method, const QByteArray &path, const QHash<QByteArray, QByteArray> &headers,
            const QByteArray &body)
{
    logRequest(method, path, headers.value("content-type"), body);
    const QJsonObject s = scenario();
    if (path != "/health" && headers.value("authorization") != "Bearer " + g_key) {
        respond(socket, 401, R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})");
        return;
    }
    if (path == "/v1/models") {
        const QJsonArray statuses = s.value(QStringLiteral("models")).toArray();
        const int status = statuses.isEmpty() ? 200 : statuses.at(qMin<qsizetype>(g_modelsRequests, statuses.size() - 1)).toInt();
        ++g_modelsRequests;
        respond(socket, status, status == 200 ? R"({"data":[{"id":"stand-in"}]})" : R"({"error":{"message":"Loading model"}})");
        const int exitAfter = s.value(QStringLiteral("exitAfterModels")).toInt(-1);
        if (exitAfter >= 0 && g_modelsRequests >= exitAfter) {
            socket->waitForBytesWritten(1000);
            ::exit(3);
        }
        return;
    }
    const QJsonObject route = s.value(QStringLiteral("routes")).toObject().value(QString::fromLatin1(path)).toObject();
    if (route.isEmpty()) {
        respond(socket, 404, R"({"error":{"message":"not found"}})");
        return;
    }
    const int status = route.value(QStringLiteral("status")).toInt(200);
    if (route.contains(QStringLiteral("chunks")))
        respondInChunks(socket, status, route.value(QStringLiteral("chunks")).toArray(), route.value(QStringLiteral("delayMs")).toInt(20),
                        route.value(QStringLiteral("repeat")).toInt(0));
    else
        respond(socket, status, route.value(QStringLiteral("body")).toString().toUtf8());
}

// Collects one request per connection (every answer closes it).
void serve(QTcpSocket *socket)
{
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        QHash<QByteArray, QByteArray> headers;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = headers.value("content-length", "0").toLongLong();
        if (buffer->size() < headEnd + 4 + length)
            return;
        const QByteArray body = buffer->mid(headEnd + 4, length);
        buffer->clear();
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        handle(socket, requestLine.value(0), requestLine.value(1), headers, body);
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    g_scenario = args.value(args.indexOf(QStringLiteral("-m")) + 1);
    const int port = args.value(args.indexOf(QStringLiteral("--port")) + 1).toInt();
    g_key = qgetenv("LLAMA_API_KEY");

    QJsonObject launch;
    launch.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(args));
    launch.insert(QStringLiteral("keyInEnvironment"), !g_key.isEmpty());
    QFile argvFile(g_scenario + QStringLiteral(".argv"));
    if (argvFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        argvFile.write(QJsonDocument(launch).toJson(QJsonDocument::Compact));
    argvFile.close();

    if (scenario().value(QStringLiteral("ignoreTerminate")).toBool())
        std::signal(SIGTERM, SIG_IGN);
    const int exitAfter = scenario().value(QStringLiteral("exitAfterModels")).toInt(-1);
    if (exitAfter == 0)
        return 3;
    QTcpServer server;
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), quint16(port)))
        return 2;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection())
            serve(socket);
    });
    return app.exec();
}
