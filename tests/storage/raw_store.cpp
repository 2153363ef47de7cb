/*
 * Wraps one SQLite connection so that a test can run scripts, read query results as QVariants and
 * load a file's raw bytes. rows() does the reading, and value() and columns() pick their answers
 * out of its result. A failed call leaves its message in m_lastError, which a later success does
 * not clear.
 */
#include "raw_store.h"

#include <QFile>

#include <sqlite3.h>

RawStore::RawStore(const QString &path)
{
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, so the message is read before
        // that handle is closed. The null handle then makes isOpen() false and the destructor's
        // close a no-op.
        m_lastError = QString::fromUtf8(sqlite3_errmsg(m_handle));
        sqlite3_close_v2(m_handle);
        m_handle = nullptr;
    }
}

RawStore::~RawStore()
{
    sqlite3_close_v2(m_handle);
}

bool RawStore::exec(const QString &sql)
{
    if (sqlite3_exec(m_handle, sql.toUtf8().constData(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        m_lastError = QString::fromUtf8(sqlite3_errmsg(m_handle));
        return false;
    }
    return true;
}

QList<QVariantList> RawStore::rows(const QString &sql)
{
    QList<QVariantList> result;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(m_handle, sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK) {
        m_lastError = QString::fromUtf8(sqlite3_errmsg(m_handle));
        return result;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        QVariantList row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            switch (sqlite3_column_type(statement, i)) {
            case SQLITE_INTEGER:
                row.append(qint64(sqlite3_column_int64(statement, i)));
                break;
            case SQLITE_NULL:
                row.append(QVariant());
                break;
            default:
                // Reals and blobs also land here and are read as text. The byte count is asked for
                // after the text conversion, so it describes the converted value.
                row.append(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, i)),
                                             sqlite3_column_bytes(statement, i)));
            }
        }
        result.append(row);
    }
    sqlite3_finalize(statement);
    return result;
}

QVariant RawStore::value(const QString &sql)
{
    const QList<QVariantList> all = rows(sql);
    return all.isEmpty() || all.first().isEmpty() ? QVariant() : all.first().first();
}

QStringList RawStore::columns(const QString &table)
{
    QStringList names;
    // In each table_info row, column 0 is the position and column 1 the name.
    for (const QVariantList &row : rows(QStringLiteral("PRAGMA table_info(%1)").arg(table)))
        names.append(row.at(1).toString());
    return names;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}
