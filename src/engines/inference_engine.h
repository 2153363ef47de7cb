#pragma once

#include "engines/local_http_client.h"
#include "support/error.h"
#include "support/task.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QProcess;

// Runs the local inference server (llama-server) as a child process on the loopback interface
// and is the only part of the system that talks to it. Main thread only; callers run at most one
// load() at a time.
//
// The server needs about a second and a half to exit after the termination signal. shutdown()
// does not wait for that, but a later start does: it waits for every server it stopped to exit
// (killing one that takes more than 5 s) before launching the next, so two models are never
// loaded at once and a dying server can never answer the readiness check of its successor.
class InferenceEngine : public QObject {
    Q_OBJECT
public:
    enum class EngineErrorKind { requestFailed, contextTooLong, missingRuntime, startFailed, invalidServerResponse, visionUnavailable };

    class EngineError : public KindedError<EngineErrorKind> {
    public:
        static EngineError requestFailed(int status);
        static EngineError contextTooLong(int contextTokens);
        static EngineError missingRuntime();
        static EngineError startFailed();
        static EngineError invalidServerResponse();
        static EngineError visionUnavailable();

        // The HTTP status of requestFailed, the context size of contextTooLong, else 0.
        int value() const { return m_value; }
        bool operator==(const EngineError &other) const { return kind() == other.kind() && m_value == other.m_value; }

    private:
        EngineError(Kind kind, int value, QString message);
        int m_value;
    };

    // One message of a history: exactly the keys "role" and "content".
    using TextMessage = QMap<QString, QString>;

    // The image of the newest message and what it costs the context. Pass it to the coroutines
    // below as a named value, never as a braced temporary inside co_await.
    struct LatestImage {
        QByteArray jpeg;
        int tokens = 0;
    };

    // How long a stopped server may take to exit before it is killed.
    static constexpr int exitGraceMilliseconds = 5000;

    explicit InferenceEngine(QObject *parent = nullptr);
    ~InferenceEngine() override;

    // Makes sure the server runs with exactly this model file, projector and context size and
    // has answered ready; returns at once, without a request, when it already does.
    tv::Task<void> load(QString path, std::optional<QString> projector, int contextTokens);
    // Asks a running server to terminate without waiting and forgets what it had loaded.
    void shutdown();
    // A projector is loaded and its server is still running.
    bool hasVision() const;

    // A streaming chat completion; `onToken` gets each piece of text in order, on the main
    // thread. Returns at the end marker or when the server closes the stream.
    tv::Task<void> stream(QList<QJsonObject> messages, int maxTokens, double temperature, std::function<void(const QString &)> onToken);
    // The number of tokens the server's chat template makes of `messages`. Virtual so that a
    // test can count with a function of its own in place of the server.
    virtual tv::Task<int> tokenCount(QList<TextMessage> messages);
    // The system message followed by the longest tail of `history` that leaves room for the
    // reply (contextTokens - maxResponseTokens - 32 - the image's tokens), with the latest image
    // attached to the last message. A tail that starts with an "assistant" message loses that
    // message. Throws invalidServerResponse for an empty history and contextTooLong when the
    // newest message alone does not fit; errors of tokenCount pass through. Assumes a longer
    // tail never has fewer tokens. Counts tails growing from the newest message until one does
    // not fit (or the whole history does), then a few near the cut, each count two requests;
    // no count covers much more than twice the tail that fits, whatever the history's length.
    tv::Task<QList<QJsonObject>> fittedMessages(QString systemPrompt, QList<TextMessage> history, std::optional<LatestImage> latestImage,
                                                int contextTokens, int maxResponseTokens);
    enum class Growth { fromNewest, fromOldest };
    // The largest n from 0 to messages.size() for which `lead` followed by the newest n (or the
    // oldest n) of `messages` counts at most `budget` tokens; 0 also when not even one message
    // does. Counts as fittedMessages does: no count covers much more than twice what fits. Errors
    // of tokenCount pass through.
    tv::Task<qsizetype> longestWithin(QList<TextMessage> lead, QList<TextMessage> messages, Growth growth, qint64 budget);
    // A short description of an image by the loaded vision model.
    tv::Task<QString> describeImage(QByteArray jpeg);
    // A summary of an earlier summary plus a transcript, without repeated paragraphs.
    tv::Task<QString> summarize(QString previous, QString transcript, int maxTokens);
    // The tokens of the request summarize() would send for the same arguments, without the reply.
    tv::Task<int> summaryTokenCount(QString previous, QString transcript, int maxTokens);

protected:
    // The server program: the helper folder's llama-server, else the one on PATH; "" when none.
    virtual QString serverExecutable() const;

private:
    friend struct InferenceEngineProbe;

    using Request = LocalHttpClient::Request;
    Request request(const QString &path, const std::optional<QJsonObject> &body) const;
    // Starts the exchange with our server; the caller owns the reply, and deleting it closes the
    // connection.
    LocalHttpReply *send(const Request &r);
    using ReplyPtr = std::unique_ptr<LocalHttpReply>;
    // Throws for a reply whose headers or end have arrived unless it is a 200 without a
    // transport error; cancellation of the running task wins over whatever the client reports.
    static void checkStatus(LocalHttpReply *reply);
    // One JSON POST whose reply must be a JSON object. Throws startFailed, sending nothing, when
    // our server is not running (like stream()).
    tv::Task<QJsonObject> postJSON(QString path, QJsonObject body);
    static QString completionText(const QJsonObject &json);
    // What a search found: the longest tail within the budget (0 when not even the newest message
    // fits) and, for one that fits, the list counted for it, the lead included.
    struct Fit {
        qsizetype length = 0;
        QList<TextMessage> messages;
    };
    tv::Task<Fit> searchTails(QList<TextMessage> lead, QList<TextMessage> messages, Growth growth, bool dropLeadingAssistant,
                              qint64 budget);
    static QJsonObject imagePart(const QByteArray &jpeg);
    static QString withoutRepeatedParagraphs(const QString &text);
    static QList<TextMessage> summaryMessages(const QString &previous, const QString &transcript, int maxTokens);

    bool isRunning() const;
    tv::Task<void> waitForStoppedServers();

    LocalHttpClient *m_network;
    QProcess *m_process = nullptr;
    QList<QPointer<QProcess>> m_stopping;
    std::optional<QString> m_loadedPath;
    std::optional<QString> m_loadedProjector;
    std::optional<int> m_loadedContextTokens;
    // Tokens per byte of text (with each message's markers) of the last fit's result; 0 before one.
    double m_tokensPerWeight = 0;
    int m_port;
    const QString m_key;
};
