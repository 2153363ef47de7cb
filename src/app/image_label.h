#pragma once

#include "storage/message.h"

#include <QString>

// How a message reads where its image cannot be shown: to a script, to the model as history and
// in the summarising transcript. A message without an image gives its body; one with an image
// gives "[Image: " + its description + "]" ("[Image]" without a description), followed by a
// blank line and the body when the body is not empty. Never fails.
QString messageText(const Message &message);
