#pragma once

#include "engines/inference_engine.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QUrl>

// Counts the requests an engine sends and keeps the path and body of each, in order.
class CountingNetwork : public LocalHttpClient {
public:
    using LocalHttpClient::LocalHttpClient;
    struct Sent {
        QString path;
        QByteArray body;
    };
    int requests = 0;
    QList<Sent> sent;

    LocalHttpReply *send(quint16 port, const Request &request) override
    {
        ++requests;
        sent.append({request.path, request.body});
        return LocalHttpClient::send(port, request);
    }
};

// An engine that starts another program in place of llama-server.
class EngineWithServer : public InferenceEngine {
public:
    explicit EngineWithServer(QString program) : m_program(std::move(program)) {}
    QString m_program;

protected:
    QString serverExecutable() const override { return m_program; }
};

// Reaches the engine's internals that tests check.
struct InferenceEngineProbe {
    static int port(const InferenceEngine &e) { return e.m_port; }
    static QString key(const InferenceEngine &e) { return e.m_key; }
    static QProcess *process(const InferenceEngine &e) { return e.m_process; }
    static qint64 pid(const InferenceEngine &e) { return e.m_process ? e.m_process->processId() : 0; }
    static QString completionText(const QJsonObject &json) { return InferenceEngine::completionText(json); }
    static QString withoutRepeatedParagraphs(const QString &text) { return InferenceEngine::withoutRepeatedParagraphs(text); }
    static tv::Task<QJsonObject> postJSON(InferenceEngine &e, QString path, QJsonObject body) { return e.postJSON(path, body); }
    // Replaces the engine's HTTP client with a counting one and returns it.
    static CountingNetwork *countRequests(InferenceEngine &e)
    {
        auto *network = new CountingNetwork(&e);
        delete e.m_network;
        e.m_network = network;
        return network;
    }
    // A request to the running server for a test to send past the engine, with or without the
    // engine's key.
    static QNetworkRequest request(const InferenceEngine &e, const QString &path, bool withKey = true)
    {
        QNetworkRequest r(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(e.m_port).arg(path)));
        if (withKey)
            r.setRawHeader("Authorization", "Bearer " + e.m_key.toLatin1());
        return r;
    }
};
