/*
 * Builds a plain text editor, owned by `parent`, and reports its edits through a callback.
 */
#include "ui/panels/prompt_editor.h"

#include "ui/shared/editor_text.h"
#include "ui/shared/text_styles.h"

#include <QPlainTextEdit>

QPlainTextEdit *promptEditor(const QString &text, const QString &placeholder,
                             std::function<void(const QString &)> changed, QWidget *parent)
{
    auto *editor = new QPlainTextEdit(parent);
    editor->setObjectName(QStringLiteral("promptEditor"));
    editor->setFont(textFont(TextStyle::body));
    editor->setPlainText(text);
    editor->setPlaceholderText(placeholder);
    editor->setFixedHeight(84);
    editor->setAcceptDrops(false);
    keepLineBreaksPlain(editor);
    // Connected after setPlainText(), so the starting text isn't reported as a change. With
    // `editor` as context, the connection ends with the editor.
    QObject::connect(editor, &QPlainTextEdit::textChanged, editor, [editor, changed = std::move(changed)] {
        if (changed)
            changed(editorText(editor));
    });
    return editor;
}
