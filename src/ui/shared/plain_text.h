#pragma once

#include <QString>

// Text from users, models, scripts and files, placed where Qt would guess rich text.

// A tool tip that shows `text` literally, line breaks and spaces kept.
QString plainToolTip(const QString &text);
// A name for a button, action or menu title: "&" doubled so it is no mnemonic.
QString mnemonicSafe(const QString &text);
// One line: line breaks (and other separators) become spaces.
QString singleLine(const QString &text);
