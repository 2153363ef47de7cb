#pragma once

#include <QString>

#include <functional>

class QPlainTextEdit;
class QWidget;

// The multi-line editor of a system prompt (global, folder, chat): `text` to start with,
// `placeholder` while empty (one space hides it); 84 px high, in the body font. Every change of
// its text hands the exact text (editorText()) to `changed`, also a change made through
// setEditorText(): callers that load a text block the editor's signals. Shift+Return inserts "\n".
QPlainTextEdit *promptEditor(const QString &text, const QString &placeholder,
                             std::function<void(const QString &)> changed, QWidget *parent = nullptr);
