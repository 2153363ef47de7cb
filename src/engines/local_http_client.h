#pragma once

#include "support/task.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

class QTcpSocket;
class QTimer;

// One HTTP/1.1 exchange with a server on the loopback interface, on a connection of its own.
// The request (line, headers and body) goes out in one write on a socket without Nagle's delay,
// so no part of it waits for the server's delayed acknowledgement. The answer's body is read as
// it arrives (fixed length, chunked, or up to the end of the connection). Destroying the reply,
// or abort(), closes the connection, so the server learns that nobody waits for the answer any
// more. Main thread only.
class LocalHttpReply : public QObject {
    Q_OBJECT
public:
    ~LocalHttpReply() override;

    // The answer's status; 0 until its status line and headers have arrived (and for an answer
    // that is not HTTP).
    int status() const { return m_status; }
    bool isFinished() const { return m_finished; }
    // Whether the exchange ended early: the connection failed or broke off, the answer was not
    // HTTP, nothing arrived for the time-out, or it was aborted. errorString() says which.
    bool failed() const { return m_failed; }
    QString errorString() const { return m_errorString; }
    // Body bytes received and not read yet.
    qint64 bytesAvailable() const { return m_body.size(); }
    QByteArray readAll();
    // Ends the exchange now (closing the connection); finished() follows at once.
    void abort();

signals:
    // The headers are complete, or more of the body has arrived.
    void readyRead();
    // The exchange has ended, with its whole answer or failed().
    void finished();

private:
    friend class LocalHttpClient;
    LocalHttpReply(QObject *parent, quint16 port, QByteArray request, std::chrono::milliseconds timeout);

    void onConnected();
    void onData();
    void onDisconnected();
    // Takes what the headers and body parts of m_raw allow; false once the answer is malformed.
    bool parse();
    bool parseHead(qsizetype end);
    void end();
    void fail(const QString &message);
    void arm();

    QTcpSocket *m_socket;
    QTimer *m_timer;
    QByteArray m_request;
    QByteArray m_raw;  // bytes received and not parsed yet
    QByteArray m_body; // body bytes parsed and not read
    int m_status = 0;
    enum class Framing { length, chunked, untilClose } m_framing = Framing::untilClose;
    qint64 m_remaining = 0; // of the fixed length, or of the current chunk
    bool m_inChunkData = false;
    bool m_headersDone = false;
    bool m_finished = false;
    bool m_failed = false;
    QString m_errorString;
};

// Starts exchanges with one local server. Virtual so that a test can look at what is sent.
class LocalHttpClient : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method = "GET";
        QString path;
        QByteArray bearer;      // sent as "Authorization: Bearer ..." when not empty
        QByteArray contentType; // with a body
        QByteArray body;
        // The exchange fails when nothing arrives for this long.
        std::chrono::milliseconds timeout{60000};
    };

    explicit LocalHttpClient(QObject *parent = nullptr);
    // A new exchange with 127.0.0.1:`port`, owned by the caller (a child of this client until then).
    virtual LocalHttpReply *send(quint16 port, const Request &request);
    // The request as it goes on the wire.
    static QByteArray serialized(const Request &request);
};

namespace tv {
// Waits for the exchange to end. On cancellation the connection is closed and the wait throws
// CancelledError.
SignalAwaiter finished(LocalHttpReply *reply);
// Waits for more of the answer or its end (0: data or headers, 1: finished); closes the
// connection on cancellation.
SignalAwaiter readyReadOrFinished(LocalHttpReply *reply);
} // namespace tv
