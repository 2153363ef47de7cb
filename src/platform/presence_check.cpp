#include "platform/presence_check.h"

namespace {
class UnavailablePresenceCheck final : public PresenceCheck {
public:
    bool isAvailable() const override { return false; }
    Result evaluate(const QString &, const QString &) override { return Result::notAvailable; }
};
} // namespace

std::shared_ptr<PresenceCheck> PresenceCheck::platform()
{
    static const std::shared_ptr<PresenceCheck> check = std::make_shared<UnavailablePresenceCheck>();
    return check;
}
