#include "ui/panels/code_editor.h"

#include "ui/shared/editor_text.h"
#include "ui/shared/text_styles.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {

constexpr qreal cornerRadius = 8;

} // namespace

CodeEditor::CodeEditor(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("codeEditor"));
    setFrameShape(QFrame::NoFrame);
    auto *layout = new QVBoxLayout(this);
    // The content inset: 6 px across and 10 px down, inside the 1-px outline.
    layout->setContentsMargins(7, 11, 7, 11);
    m_editor = new QPlainTextEdit(this);
    m_editor->setObjectName(QStringLiteral("codeEditorText"));
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->document()->setDocumentMargin(0);
    m_editor->setUndoRedoEnabled(true);
    m_editor->setTabChangesFocus(false);
    m_editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Nothing typed is replaced behind the user's back.
    m_editor->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    // Files dragged over the editor go to the window's routing, never into the source.
    m_editor->setAcceptDrops(false);
    m_editor->viewport()->setAcceptDrops(false);
    m_editor->viewport()->setAutoFillBackground(false);
    m_editor->setAutoFillBackground(false);
    keepLineBreaksPlain(m_editor);
    layout->addWidget(m_editor);
    applyLook();

    connect(m_editor->document(), &QTextDocument::contentsChange, this, [this](int, int removed, int added) {
        // Formatting passes report changes of no characters; a load is no edit.
        if (m_loading || (removed == 0 && added == 0))
            return;
        emit edited(editorText(m_editor));
    });
}

void CodeEditor::setText(const QString &text)
{
    if (editorText(m_editor) == text)
        return;
    m_loading = true;
    m_editor->setPlainText(text); // also starts a fresh undo history
    m_loading = false;
}

QString CodeEditor::text() const
{
    return editorText(m_editor);
}

void CodeEditor::applyLook()
{
    // The fixed-pitch face at 12 points, scaled with the application's body text like the other
    // text styles.
    m_editor->setFont(monospacedFont(12));
    m_editor->setTabStopDistance(QFontMetricsF(m_editor->font()).horizontalAdvance(QLatin1Char(' ')) * 4);
    QPalette palette = m_editor->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    m_editor->setPalette(palette);
}

void CodeEditor::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange)
        applyLook();
}

void CodeEditor::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, cornerRadius, cornerRadius);
    painter.fillPath(path, palette().color(QPalette::Base));
    painter.setPen(QPen(shadeColor(Shade::quaternary, palette()), 1));
    painter.drawPath(path);
}
