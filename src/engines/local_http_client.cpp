#include "engines/local_http_client.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

// Bounds what a misbehaving server can make the client hold before a line or header ends.
constexpr qsizetype maxHeadBytes = 64 * 1024;
constexpr qsizetype maxChunkLineBytes = 1024;

} // namespace

// ---- the exchange ---------------------------------------------------------------------------

LocalHttpReply::LocalHttpReply(QObject *parent, quint16 port, QByteArray request, std::chrono::milliseconds timeout)
    : QObject(parent), m_socket(new QTcpSocket(this)), m_timer(new QTimer(this)), m_request(std::move(request))
{
    m_timer->setSingleShot(true);
    m_timer->setInterval(timeout);
    connect(m_timer, &QTimer::timeout, this, [this] { fail(QStringLiteral("The request timed out.")); });
    connect(m_socket, &QTcpSocket::connected, this, &LocalHttpReply::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &LocalHttpReply::onData);
    connect(m_socket, &QTcpSocket::disconnected, this, &LocalHttpReply::onDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // The server closing the connection is how an answer without a length ends.
        if (error == QAbstractSocket::RemoteHostClosedError)
            onDisconnected();
        else
            fail(m_socket->errorString());
    });
    // No proxy may ever see the bearer key.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    arm();
    m_socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
}

LocalHttpReply::~LocalHttpReply()
{
    // Closing the connection tells the server that the answer is not wanted any more.
    m_socket->disconnect(this);
    m_socket->abort();
}

QByteArray LocalHttpReply::readAll()
{
    return std::exchange(m_body, QByteArray());
}

void LocalHttpReply::abort()
{
    if (!m_finished)
        fail(QStringLiteral("Operation canceled"));
}

void LocalHttpReply::arm()
{
    m_timer->start();
}

void LocalHttpReply::onConnected()
{
    // Without this the last segment of a request larger than one segment waits for the
    // server's delayed acknowledgement (about 40 ms on Linux).
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->write(m_request);
    m_request.clear();
    arm();
}

void LocalHttpReply::onData()
{
    if (m_finished)
        return;
    arm();
    m_raw.append(m_socket->readAll());
    const bool hadHeaders = m_headersDone;
    const qint64 before = m_body.size();
    if (!parse()) {
        fail(QStringLiteral("The local model's answer is not valid HTTP"));
        return;
    }
    if ((m_headersDone && !hadHeaders) || m_body.size() > before)
        emit readyRead();
    if (m_finished)
        emit finished();
}

void LocalHttpReply::onDisconnected()
{
    if (m_finished)
        return;
    // Bytes that came with the close are read first.
    m_raw.append(m_socket->readAll());
    if (!parse()) {
        fail(QStringLiteral("The local model's answer is not valid HTTP"));
        return;
    }
    if (m_finished) {
        emit readyRead();
        emit finished();
        return;
    }
    if (m_headersDone && m_framing == Framing::untilClose) {
        end();
        emit finished();
        return;
    }
    fail(m_headersDone ? QStringLiteral("The connection to the local model broke off")
                       : QStringLiteral("The local model closed the connection"));
}

void LocalHttpReply::end()
{
    m_finished = true;
    m_timer->stop();
}

void LocalHttpReply::fail(const QString &message)
{
    if (m_finished)
        return;
    m_failed = true;
    m_errorString = message;
    end();
    m_socket->disconnect(this);
    m_socket->abort();
    emit finished();
}

bool LocalHttpReply::parseHead(qsizetype end)
{
    const QList<QByteArray> lines = m_raw.left(end).split('\n');
    const QByteArray statusLine = lines.value(0).trimmed();
    if (!statusLine.startsWith("HTTP/1."))
        return false;
    const QList<QByteArray> parts = statusLine.split(' ');
    bool ok = false;
    const int status = parts.value(1).toInt(&ok);
    if (!ok || status < 100 || status > 999)
        return false;
    std::optional<qint64> length;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            const qint64 n = value.toLongLong(&ok);
            if (!ok || n < 0)
                return false;
            length = n;
        } else if (name == "transfer-encoding") {
            chunked = value.toLower().contains("chunked");
        }
    }
    m_status = status;
    m_raw.remove(0, end + 4);
    m_headersDone = true;
    if (chunked) {
        m_framing = Framing::chunked;
    } else if (length) {
        m_framing = Framing::length;
        m_remaining = *length;
    }
    // An interim answer (100 Continue) is never asked for; any other status has a body as framed.
    return true;
}

bool LocalHttpReply::parse()
{
    if (!m_headersDone) {
        const qsizetype end = m_raw.indexOf("\r\n\r\n");
        if (end < 0)
            return m_raw.size() <= maxHeadBytes;
        if (!parseHead(end))
            return false;
    }
    switch (m_framing) {
    case Framing::untilClose:
        m_body.append(m_raw);
        m_raw.clear();
        return true;
    case Framing::length: {
        const qint64 n = std::min<qint64>(m_remaining, m_raw.size());
        m_body.append(m_raw.left(n));
        m_raw.clear();
        m_remaining -= n;
        if (m_remaining == 0)
            end();
        return true;
    }
    case Framing::chunked:
        for (;;) {
            if (m_inChunkData) {
                const qint64 n = std::min<qint64>(m_remaining, m_raw.size());
                m_body.append(m_raw.left(n));
                m_raw.remove(0, n);
                m_remaining -= n;
                if (m_remaining > 0)
                    return true;
                // The chunk's data is followed by a line break.
                if (m_raw.size() < 2)
                    return true;
                if (!m_raw.startsWith("\r\n"))
                    return false;
                m_raw.remove(0, 2);
                m_inChunkData = false;
            }
            const qsizetype lineEnd = m_raw.indexOf("\r\n");
            if (lineEnd < 0)
                return m_raw.size() <= maxChunkLineBytes;
            bool ok = false;
            const QByteArray sizeText = m_raw.left(lineEnd).split(';').value(0).trimmed();
            const qint64 size = sizeText.toLongLong(&ok, 16);
            if (!ok || size < 0)
                return false;
            if (size == 0) {
                // The last chunk; trailers, if any, are not read.
                end();
                m_raw.clear();
                return true;
            }
            m_raw.remove(0, lineEnd + 2);
            m_remaining = size;
            m_inChunkData = true;
        }
    }
    return true;
}

// ---- the client -----------------------------------------------------------------------------

LocalHttpClient::LocalHttpClient(QObject *parent) : QObject(parent) {}

QByteArray LocalHttpClient::serialized(const Request &request)
{
    const QByteArray path = QUrl(request.path).toEncoded(QUrl::FullyEncoded);
    QByteArray head = request.method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!request.bearer.isEmpty())
        head += "Authorization: Bearer " + request.bearer + "\r\n";
    if (request.method != "GET") {
        if (!request.contentType.isEmpty())
            head += "Content-Type: " + request.contentType + "\r\n";
        head += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    }
    head += "\r\n";
    head += request.body;
    return head;
}

LocalHttpReply *LocalHttpClient::send(quint16 port, const Request &request)
{
    return new LocalHttpReply(this, port, serialized(request), request.timeout);
}

// ---- waiting ---------------------------------------------------------------------------------

namespace tv {

namespace {

std::function<void()> aborter(LocalHttpReply *reply)
{
    QPointer<LocalHttpReply> r(reply);
    return [r] {
        if (r)
            r->abort();
    };
}

} // namespace

SignalAwaiter finished(LocalHttpReply *reply)
{
    QPointer<LocalHttpReply> r(reply);
    return SignalAwaiter(reply, {detail::connector(reply, &LocalHttpReply::finished)}, std::nullopt, aborter(reply),
                         [r] { return r && r->isFinished() ? 0 : -1; });
}

SignalAwaiter readyReadOrFinished(LocalHttpReply *reply)
{
    QPointer<LocalHttpReply> r(reply);
    return SignalAwaiter(reply, {detail::connector(reply, &LocalHttpReply::readyRead), detail::connector(reply, &LocalHttpReply::finished)},
                         std::nullopt, aborter(reply), [r] {
                             if (!r)
                                 return -1;
                             if (r->bytesAvailable() > 0)
                                 return 0;
                             return r->isFinished() ? 1 : -1;
                         });
}

} // namespace tv
