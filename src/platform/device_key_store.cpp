#include "platform/device_key_store.h"

DeviceKeyError::DeviceKeyError(Kind kind, QString message) : Error(std::move(message)), m_kind(kind) {}

DeviceKeyError DeviceKeyError::notAvailable()
{
    return DeviceKeyError(Kind::notAvailable, QStringLiteral("Fingerprint unlock is not available on this computer"));
}

DeviceKeyError DeviceKeyError::cancelled()
{
    return DeviceKeyError(Kind::cancelled, QStringLiteral("Fingerprint unlock was cancelled"));
}

DeviceKeyError DeviceKeyError::notRecognised()
{
    return DeviceKeyError(Kind::notRecognised, QStringLiteral("The fingerprint was not recognised"));
}

DeviceKeyError DeviceKeyError::keyUnusable()
{
    return DeviceKeyError(Kind::keyUnusable, QStringLiteral("The fingerprint key can no longer be used"));
}

DeviceKeyStore::~DeviceKeyStore() = default;

namespace {
class UnavailableKeyStore final : public DeviceKeyStore {
public:
    bool isAvailable() const override { return false; }
    CreatedKey createKey() override { throw DeviceKeyError::notAvailable(); }
    QByteArray sharedSecret(const QByteArray &, const QByteArray &) override { throw DeviceKeyError::notAvailable(); }
};
} // namespace

std::shared_ptr<DeviceKeyStore> DeviceKeyStore::platform()
{
    static const std::shared_ptr<DeviceKeyStore> store = std::make_shared<UnavailableKeyStore>();
    return store;
}
