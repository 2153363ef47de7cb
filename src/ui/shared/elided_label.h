#pragma once

#include <QLabel>

// A one-line label that shows its plain text (line breaks as spaces) elided at the right instead
// of growing its row.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
