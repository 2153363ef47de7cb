/*
 * Moves text in and out of a plain-text editor without altering its characters. Reading goes
 * through the document's raw text, and `setEditorText` compares against that same reading before
 * it writes. A key filter keeps Shift+Return from bringing in a second kind of line break.
 */
#include "ui/shared/editor_text.h"

#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextDocument>

namespace {

// Shift+Return (and Shift+Enter) insert a plain paragraph break instead of U+2028.
class PlainLineBreaks : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            || !(key->modifiers() & Qt::ShiftModifier))
            return false;
        auto *editor = qobject_cast<QPlainTextEdit *>(watched);
        if (!editor || editor->isReadOnly())
            return false;
        // The cursor turns "\n" into a new paragraph and replaces a selection, as typing would.
        editor->textCursor().insertText(QStringLiteral("\n"));
        editor->ensureCursorVisible();
        // Consumes the key; passed on, the editor would add its own U+2028 as well.
        return true;
    }
};

} // namespace

QString editorText(const QTextDocument *document)
{
    if (!document)
        return {};
    QString text = document->toRawText();
    text.replace(QChar(0x2029), QLatin1Char('\n'));
    return text;
}

QString editorText(const QPlainTextEdit *editor)
{
    return editor ? editorText(editor->document()) : QString();
}

void keepLineBreaksPlain(QPlainTextEdit *editor)
{
    editor->installEventFilter(new PlainLineBreaks(editor));
}

void setEditorText(QPlainTextEdit *editor, const QString &text)
{
    if (editorText(editor) != text)
        editor->setPlainText(text);
}
