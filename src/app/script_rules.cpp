#include "app/script_rules.h"

#include "app/script_context.h"
#include "engines/cartridge_library.h"

namespace {

const QString assistantRole = QStringLiteral("assistant");

} // namespace

bool wantsReply(const CartridgeResult &result)
{
    return result.respond.value_or(false);
}

bool replyPreconditionHolds(const QList<Message> &stored, const QList<CartridgeInjection> &injections)
{
    const QString system = QStringLiteral("system");
    // The injections come after the stored messages, so they are looked at first from the end.
    for (auto it = injections.crbegin(); it != injections.crend(); ++it) {
        if (it->role != system)
            return it->role == QLatin1String("user");
    }
    for (auto it = stored.crbegin(); it != stored.crend(); ++it) {
        if (it->role != system)
            return it->role == QLatin1String("user");
    }
    return false;
}

int agentRun(const QList<Message> &stored)
{
    int run = 0;
    for (auto it = stored.crbegin(); it != stored.crend(); ++it) {
        if (it->hidden)
            continue;
        if (it->role != assistantRole)
            break;
        ++run;
    }
    return run;
}

bool agentRunCapReached(const QList<Message> &stored, const CartridgeResult &result)
{
    int added = wantsReply(result) ? 1 : 0;
    for (const CartridgeInjection &injection : result.inject.value_or(QList<CartridgeInjection>())) {
        if (injection.role == assistantRole)
            ++added;
    }
    return added >= 1 && agentRun(stored) + added > maxAgentRun;
}

QString scriptTitle(const CartridgeResult &result, const QString &path)
{
    const QString name = result.name.value_or(QString()).trimmed();
    return name.isEmpty() ? CartridgeFile{path}.displayName() : name;
}

CartridgeContext stubCartridgeContext(const QString &agentName, const QString &title, const QDateTime &now)
{
    CartridgeContext context;
    context.turn = 0;
    context.agent.name = agentName;
    context.chat.title = title;
    context.chat.id = 0;
    context.trigger = QStringLiteral("user");
    context.partial = false;
    context.now = isoTime(now);
    context.idleSeconds = 0;
    return context;
}
