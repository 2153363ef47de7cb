#pragma once

#include "ui/shared/card_background.h"

#include <QString>
#include <QWidget>

class QFormLayout;
class QLabel;

// One section of a settings form: an optional header, a rounded card of labelled rows (label on
// the left, controls on the right) and an optional note under the card. The sections of one form
// share one label column. Main thread only.
class FormSection : public QWidget {
    Q_OBJECT

public:
    // `header` "" shows no header.
    explicit FormSection(const QString &header, QWidget *parent = nullptr);

    // The card's rows; callers add to it directly when they need more than the helpers below.
    QFormLayout *rows() const { return m_rows; }
    // A row with a plain-text label (made from `label`) and the field.
    void addRow(const QString &label, QWidget *field);
    // A row with a label widget of the caller's.
    void addRow(QWidget *label, QWidget *field);
    // A row across the card's whole width.
    void addWideRow(QWidget *widget);
    // Sets the note under the card ("" removes it).
    void setFooter(const QString &text);
    // Removes every row at once; their widgets are deleted once the event being handled is over,
    // so a row's own click or menu choice may clear them.
    void clearRows();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Shows rows added while the card is on screen and lays them out at once.
    void settleRows();
    // Gives the labels of every section of the form one width, the widest one's.
    void alignLabels();

    QWidget *m_card = nullptr;
    CardBackground m_cardBackground;
    QFormLayout *m_rows = nullptr;
    QLabel *m_footer = nullptr;
};
