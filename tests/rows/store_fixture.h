#pragma once

#include "storage/database.h"
#include "storage/secret_key.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A private data folder with a store in it, and a second, raw connection to the same file for
// looking at (and planting) stored values as they are on disk.
class StoreFixture {
public:
    StoreFixture();
    ~StoreFixture();

    Database &db() { return *m_db; }
    // Closes and opens the store again (the vault key is handed over again when given).
    void reopen(const std::optional<SecretKey> &key = std::nullopt);
    QString path() const;
    const QString &dataHome() const { return m_dataHome; }

    // Every row of a statement on a raw connection, columns as text (NULL as "").
    QList<QStringList> raw(const QString &sql) const;
    QString rawValue(const QString &sql) const;
    void rawExecute(const QString &sql) const;
    // How many rows the search index holds for the message.
    int indexed(qint64 messageID) const;

private:
    QTemporaryDir m_dir;
    QString m_dataHome;
    std::unique_ptr<Database> m_db;
};

// True when the text has the form of a sealed value of `plainBytes` bytes: strict Base64 of
// nonce (12) | ciphertext | tag (16).
bool looksSealed(const QString &stored, int plainBytes);
