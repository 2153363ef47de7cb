#include "platform/device_key_store.h"

namespace {
class UnavailableKeyStore final : public DeviceKeyStore {
public:
    bool isAvailable() const override { return false; }
    CreatedKey createKey() override { throw DeviceKeyError::notAvailable(); }
    QByteArray sharedSecret(const QByteArray &, const QByteArray &) override { throw DeviceKeyError::notAvailable(); }
    void removeKey(const QByteArray &) override {} // it holds no keys
};
} // namespace

std::shared_ptr<DeviceKeyStore> DeviceKeyStore::platform()
{
    static const std::shared_ptr<DeviceKeyStore> store = std::make_shared<UnavailableKeyStore>();
    return store;
}
