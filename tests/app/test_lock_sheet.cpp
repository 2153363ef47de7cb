#include "app/lock_sheet.h"

#include <QTest>

class TestLockSheet : public QObject {
    Q_OBJECT
private slots:
    void idNamesTheSheet_data()
    {
        QTest::addColumn<LockSheet>("sheet");
        QTest::addColumn<QString>("id");
        QTest::newRow("set up") << LockSheet::setUp(12) << QStringLiteral("setup-12");
        QTest::newRow("set up, negative id") << LockSheet::setUp(-3) << QStringLiteral("setup--3");
        QTest::newRow("unlock to open") << LockSheet::unlock(UnlockPurpose::open(4)) << QStringLiteral("unlock");
        QTest::newRow("unlock for fingerprint") << LockSheet::unlock(UnlockPurpose::touchID()) << QStringLiteral("unlock");
        QTest::newRow("recovery key") << LockSheet::showRecoveryKey(QStringLiteral("ABCD")) << QStringLiteral("recovery");
        QTest::newRow("reset, no purpose") << LockSheet::resetPassword(std::nullopt) << QStringLiteral("reset");
        QTest::newRow("reset to lock") << LockSheet::resetPassword(UnlockPurpose::lock(2)) << QStringLiteral("reset");
        QTest::newRow("change") << LockSheet::changePassword() << QStringLiteral("change");
    }
    void idNamesTheSheet()
    {
        QFETCH(LockSheet, sheet);
        QFETCH(QString, id);
        QCOMPARE(sheet.id(), id);
    }

    void sheetsDifferByWhatTheyCarry()
    {
        QVERIFY(LockSheet::unlock(UnlockPurpose::open(4)) != LockSheet::unlock(UnlockPurpose::lock(4)));
        QVERIFY(LockSheet::unlock(UnlockPurpose::open(4)) != LockSheet::unlock(UnlockPurpose::open(5)));
        QVERIFY(LockSheet::setUp(1) == LockSheet::setUp(1));
    }
};

QTEST_GUILESS_MAIN(TestLockSheet)
#include "test_lock_sheet.moc"
