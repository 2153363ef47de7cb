/*
 * Styles a plain-text label once, in its constructor: the text colour is worked out from the
 * palette the label has then, so set the palette before the text.
 */
#include "ui/panels/form_note.h"

#include "ui/shared/text_styles.h"

FormNote::FormNote(const QString &text, QWidget *parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("formNote"));
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeading | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setFont(textFont(TextStyle::subheadline));
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, shadeColor(Shade::secondary, colours));
    setPalette(colours);
    setText(text);
}
