#include "app/image_label.h"

QString messageText(const Message &message)
{
    // The record already carries the rule for the summarising transcript; every other reader
    // takes the same text from here, so the three never drift apart.
    return message.transcriptText();
}
