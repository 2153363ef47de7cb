#pragma once

#include <QString>

class QPlainTextEdit;
class QTextDocument;

// The exact text of an editor whose text is stored: the document's raw text with the paragraph
// separator U+2029 turned into "\n". (toPlainText() turns U+00A0 into a space and U+2028 into a
// line feed, so a stored text would change on its way through the editor.)
QString editorText(const QTextDocument *document);
QString editorText(const QPlainTextEdit *editor);
// Makes Shift+Return insert "\n" (a new paragraph) like Return, instead of Qt's U+2028 line
// separator. Installs an event filter owned by the editor.
void keepLineBreaksPlain(QPlainTextEdit *editor);
// Puts `text` into the editor unless it already holds exactly that text (which would reset the
// cursor and the undo history for nothing).
void setEditorText(QPlainTextEdit *editor, const QString &text);
