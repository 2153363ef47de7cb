#pragma once

#include "engines/cartridge_library.h"
#include "storage/chat.h"
#include "storage/message.h"
#include "storage/model_catalogue.h"
#include "storage/node.h"
#include "storage/search_hit.h"
#include "storage/vault.h"

#include <QMetaType>

// The records the application model publishes, as Qt types: properties, signal spies and
// variants carry them.
Q_DECLARE_METATYPE(Node)
Q_DECLARE_METATYPE(Chat)
Q_DECLARE_METATYPE(Message)
Q_DECLARE_METATYPE(SearchHit)
Q_DECLARE_METATYPE(ModelSpec)
Q_DECLARE_METATYPE(CartridgeFile)
Q_DECLARE_METATYPE(VaultRecord)
