#include "ui/shared/ui_resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void registerResources()
{
    Q_INIT_RESOURCE(main);
    Q_INIT_RESOURCE(symbols);
}

void loadUiResources()
{
    static const bool loaded = (registerResources(), true);
    Q_UNUSED(loaded);
}
