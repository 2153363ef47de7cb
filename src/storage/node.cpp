#include "storage/node.h"

#include <QHashFunctions>

size_t qHash(const Node &n, size_t seed)
{
    // An absent parent and a parent of id 0 must hash apart, like they compare.
    return qHashMulti(seed, n.id, n.parentID.has_value(), n.parentID.value_or(0), n.kind, n.name,
                      n.prompt, n.agentName, n.cartridgeSource, n.cartridgeName,
                      n.cartridgeAgentName, n.isLocked, n.isSealed);
}
