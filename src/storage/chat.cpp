/*
 * Hashes a chat over every field its equality compares, so equal chats hash alike.
 */
#include "storage/chat.h"

#include <QHashFunctions>

size_t qHash(const Chat &c, size_t seed)
{
    // has_value() tells an unset folder from folder 0; value_or(0) gives 0 for both.
    return qHashMulti(seed, c.id, c.nodeID, c.title, c.prompt, c.autoSpeakReplies,
                      c.cartridgeSource, c.cartridgeName, c.cartridgeAgentName,
                      c.cartridgeFolderID.has_value(), c.cartridgeFolderID.value_or(0), c.summary,
                      c.summaryThroughID, c.isSealed);
}
