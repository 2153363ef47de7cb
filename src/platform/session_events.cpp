#include "platform/session_events.h"

SessionEvents::SessionEvents(QObject *parent) : QObject(parent)
{
}

SessionEvents::~SessionEvents() = default;
