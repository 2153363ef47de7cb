#include "store_fixture.h"

#include "storage/crypto.h"

#include <sqlite3.h>

#include <stdexcept>

StoreFixture::StoreFixture()
{
    m_dataHome = m_dir.path() + QStringLiteral("/data");
    qputenv("XDG_DATA_HOME", m_dataHome.toUtf8());
    m_db = std::make_unique<Database>();
}

StoreFixture::~StoreFixture() = default;

void StoreFixture::reopen(const std::optional<SecretKey> &key)
{
    m_db.reset();
    m_db = std::make_unique<Database>();
    m_db->setVaultKey(key);
}

QString StoreFixture::path() const
{
    return m_db->path();
}

namespace {
struct Connection {
    sqlite3 *handle = nullptr;
    explicit Connection(const QString &path)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open the store");
    }
    ~Connection() { sqlite3_close_v2(handle); }
};
} // namespace

QList<QStringList> StoreFixture::raw(const QString &sql) const
{
    Connection c(path());
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(c.handle, sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(c.handle));
    QList<QStringList> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        QStringList row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, i));
            row << (text ? QString::fromUtf8(text) : QString());
        }
        rows << row;
    }
    sqlite3_finalize(statement);
    return rows;
}

QString StoreFixture::rawValue(const QString &sql) const
{
    const QList<QStringList> rows = raw(sql);
    return rows.isEmpty() || rows.first().isEmpty() ? QString() : rows.first().first();
}

void StoreFixture::rawExecute(const QString &sql) const
{
    Connection c(path());
    char *message = nullptr;
    if (sqlite3_exec(c.handle, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : "failed";
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

int StoreFixture::indexed(qint64 messageID) const
{
    return rawValue(QStringLiteral("SELECT count(*) FROM message_search WHERE rowid=%1").arg(messageID)).toInt();
}

bool looksSealed(const QString &stored, int plainBytes)
{
    const auto box = Crypto::fromBase64Strict(stored.toLatin1());
    return box && box->size() == Crypto::nonceSize + plainBytes + Crypto::tagSize;
}
