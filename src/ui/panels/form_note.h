#pragma once

#include <QLabel>

// The note under a settings section: the text verbatim (plain), wrapped over as many lines as it
// needs, in the subheadline size and the secondary colour, leading-aligned across the full width.
class FormNote : public QLabel {
    Q_OBJECT

public:
    explicit FormNote(const QString &text, QWidget *parent = nullptr);
};
