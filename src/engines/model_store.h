#pragma once

#include "storage/model_catalogue.h"
#include "support/error.h"
#include "support/task.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

class QNetworkAccessManager;

enum class StoreErrorKind { invalidURL, downloadFailed, invalidSize, invalidHash };

class StoreError : public KindedError<StoreErrorKind> {
public:
    static StoreError invalidURL();
    static StoreError downloadFailed();
    static StoreError invalidSize();
    static StoreError invalidHash();

private:
    StoreError(Kind kind, const char *message);
};

// Bytes received so far; called on the main thread at most once per mebibyte.
using DownloadProgress = std::function<void(qint64)>;

// The folder of model files: tells what is installed, downloads and verifies models, removes them.
class ModelStore : public QObject {
    Q_OBJECT
public:
    // A transfer that receives nothing for this long has stalled.
    static constexpr std::chrono::milliseconds defaultStallTimeout{60000};

    // Removes the part files that installs of an earlier run left in `directory` (regular files
    // named like partPath(); links and other entries stay, and so does the part file of a
    // download that still runs). Never throws: a file that cannot be removed is left.
    explicit ModelStore(QString directory, QObject *parent = nullptr);
    // Cancels a running install: its transfer writes and reports nothing more, and its part file
    // is deleted.
    ~ModelStore() override;

    const QString &directory() const { return m_directory; }
    QString path(const ModelSpec &spec) const;

    // The model's file exists with exactly the catalogue size (the content is not checked).
    bool isInstalled(const ModelSpec &spec) const;
    // Downloads the model into a hidden part file beside its final place, checks its size and
    // digest, and only then renames it over any older copy. Every failure and a cancellation
    // delete the part file and leave an older copy as it was. Cancelling ends the install with
    // tv::CancelledError while the transfer runs; once the transfer has ended, the size test,
    // the digest and the move run to their end. Throws StoreError::downloadFailed for a status
    // other than 200, a refused redirect or a transfer that stalled (see setStallTimeout);
    // other transport errors as Error with the network layer's text.
    tv::Task<void> install(ModelSpec spec, DownloadProgress progress);
    // Deletes the model's file; a missing file is no error. Throws FileSystemError.
    void remove(const ModelSpec &spec);

    // The part file an install of `spec` writes while it runs.
    QString partPath(const ModelSpec &spec) const;

    // How long a transfer may go without receiving anything before it fails; applies to installs
    // started afterwards. defaultStallTimeout unless changed.
    void setStallTimeout(std::chrono::milliseconds timeout);

    // SHA-256 of a file as 64 lower-case hexadecimal digits, read in 1 MiB pieces. Throws Error
    // with the system's description when the file cannot be read. Safe on any thread.
    static QString sha256(const QString &path);

private:
    void removeStaleParts() const;

    QString m_directory;
    std::chrono::milliseconds m_stallTimeout = defaultStallTimeout;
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

    // Downloads `url` into `file` (created or truncated, and locked against ModelStore's removal
    // of stale part files while the transfer runs). A status other than 200 ends the transfer
    // early with the status in the response. A body longer than `limit` (when >= 0) ends it too:
    // the file then holds more than `limit` bytes, which the caller sees as a wrong size. A
    // transfer that receives nothing for `stallTimeout` is aborted and throws
    // StoreError::downloadFailed. Other transport errors throw Error with the network layer's
    // text; cancellation aborts the transfer and throws tv::CancelledError, also right after a
    // progress report during which the caller was cancelled.
    static tv::Task<Response> run(QUrl url, QString file, DownloadProgress progress, qint64 limit = -1,
                                  std::chrono::milliseconds stallTimeout = ModelStore::defaultStallTimeout);
};
