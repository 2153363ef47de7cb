#pragma once

#include <QLabel>

// The note under a settings section: wrapped, subheadline size, secondary colour, full width.
class FormNote : public QLabel {
    Q_OBJECT

public:
    explicit FormNote(const QString &text, QWidget *parent = nullptr);
};
