#pragma once

#include "storage/model_catalogue.h"
#include "support/error.h"
#include "support/task.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;

class StoreError : public Error {
public:
    enum class Kind { invalidURL, downloadFailed, invalidSize, invalidHash };

    static StoreError invalidURL();
    static StoreError downloadFailed();
    static StoreError invalidSize();
    static StoreError invalidHash();

    Kind kind() const { return m_kind; }
    bool operator==(const StoreError &other) const { return m_kind == other.m_kind; }

private:
    StoreError(Kind kind, const char *message);
    Kind m_kind;
};

size_t qHash(const StoreError &error, size_t seed = 0);

// Bytes received so far; called on the main thread at most once per mebibyte.
using DownloadProgress = std::function<void(qint64)>;

// The folder of model files: tells what is installed, downloads and verifies models, removes them.
class ModelStore : public QObject {
    Q_OBJECT
public:
    explicit ModelStore(QString directory, QObject *parent = nullptr);
    ~ModelStore() override;

    const QString &directory() const { return m_directory; }
    QString path(const ModelSpec &spec) const;

    // The model's file exists with exactly the catalogue size (the content is not checked).
    bool isInstalled(const ModelSpec &spec) const;
    // Downloads the model into a hidden part file beside its final place, checks its size and
    // digest, and only then renames it over any older copy. Every failure and a cancellation
    // delete the part file and leave an older copy as it was.
    tv::Task<void> install(ModelSpec spec, DownloadProgress progress);
    // Deletes the model's file; a missing file is no error. Throws FileSystemError.
    void remove(const ModelSpec &spec);

    // The part file an install of `spec` writes while it runs.
    QString partPath(const ModelSpec &spec) const;

    // SHA-256 of a file as 64 lower-case hexadecimal digits, read in 1 MiB pieces. Throws Error
    // with the system's description when the file cannot be read. Safe on any thread.
    static QString sha256(const QString &path);

private:
    QString m_directory;
};

// One HTTP(S) transfer written to a file, with progress. Redirects are followed only to HTTPS;
// TLS certificates are always verified.
class ProgressDownload {
public:
    static constexpr qint64 reportStep = 1048576;

    struct Response {
        bool isHTTP = false;
        int status = 0;
        qint64 bytes = 0; // bytes written to the file
    };

    // Downloads `url` into `file` (created or truncated). A status other than 200 ends the
    // transfer early with the status in the response. A body longer than `limit` (when >= 0)
    // ends it too: the file then holds more than `limit` bytes, which the caller sees as a wrong
    // size. Transport errors throw Error with the network layer's text; cancellation aborts the
    // transfer and throws tv::CancelledError.
    static tv::Task<Response> run(QUrl url, QString file, DownloadProgress progress, qint64 limit = -1);
};
