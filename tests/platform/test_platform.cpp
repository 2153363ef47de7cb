#include "fixtures/thrown.h"
#include "platform/device_key_store.h"
#include "platform/presence_check.h"
#include "storage/vault.h"

#include <QtTest>

class TestPlatform : public QObject {
    Q_OBJECT

private slots:
    void linuxLayerIsNotAvailable();
};

// Linux has no key store a fingerprint unlocks: the vault handed this layer's store and check
// makes no seal and opens none.
void TestPlatform::linuxLayerIsNotAvailable()
{
    const std::shared_ptr<DeviceKeyStore> store = DeviceKeyStore::platform();
    const std::shared_ptr<PresenceCheck> check = PresenceCheck::platform();
    QVERIFY(!store->isAvailable());
    QVERIFY(!check->isAvailable());
    const Vault::Created vault = Vault::create(QStringLiteral("correct horse"), 2);
    QVERIFY_THROWS_KIND(DeviceKeyError, Vault::touchIDSeal(vault.key, store), DeviceKeyError::Kind::notAvailable);
    TouchIDSeal seal{"handle", QByteArray(64, 'x'), QByteArray(60, 'y')};
    QVERIFY_THROWS_EXCEPTION(DeviceKeyError, tv::wait(Vault::open(seal, store, check)));
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
