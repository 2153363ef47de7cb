/*
 * Reads a setting that has not been stored yet, then writes it and reads it back, with
 * XDG_DATA_HOME pointed at a temporary folder before the Database is constructed.
 */
#include "storage/database.h"

#include <QTemporaryDir>
#include <QTest>

class TestStorageDatabase : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void opens()
    {
        QTemporaryDir home;
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        Database db;
        QCOMPARE(db.setting(QStringLiteral("x")), std::nullopt);
        db.setSetting(QStringLiteral("x"), QStringLiteral("1"));
        QCOMPARE(db.setting(QStringLiteral("x")), QStringLiteral("1"));
    }
};

QTEST_GUILESS_MAIN(TestStorageDatabase)
#include "test_storage_database.moc"
