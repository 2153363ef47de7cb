#include "ui/panels/form_note.h"

FormNote::FormNote(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}
