#pragma once

#include <QList>
#include <QString>
#include <QVariant>

struct sqlite3;

// A second, plain connection to a store file, for building fixtures and looking at what the
// Database under test wrote. Failures are reported through QTest (the step returns false).
class RawStore {
public:
    explicit RawStore(const QString &path);
    ~RawStore();
    RawStore(const RawStore &) = delete;
    RawStore &operator=(const RawStore &) = delete;

    bool isOpen() const { return m_handle != nullptr; }
    // Runs a script of statements; false (with the message in lastError()) on failure.
    bool exec(const QString &sql);
    // Every row of one query, each column as integer, text or null QVariant.
    QList<QVariantList> rows(const QString &sql);
    // The first column of the first row, or an invalid QVariant.
    QVariant value(const QString &sql);
    QStringList columns(const QString &table);
    const QString &lastError() const { return m_lastError; }

private:
    sqlite3 *m_handle = nullptr;
    QString m_lastError;
};

// The whole content of a file, to compare before and after.
QByteArray fileBytes(const QString &path);
