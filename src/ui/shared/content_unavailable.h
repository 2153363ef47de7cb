#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;

// The "nothing to show here" state of a pane: a large symbol over a title and a description,
// with optional buttons or other views below, stacked and centred. Title and description are
// shown as plain text. Main thread only.
class ContentUnavailable : public QWidget {
    Q_OBJECT

public:
    // `symbol` names a drawing of symbols.h ("" for none); an empty description is hidden.
    ContentUnavailable(const QString &symbol, const QString &title, const QString &description = {},
                       QWidget *parent = nullptr);

    void setSymbol(const QString &symbol);
    void setTitle(const QString &title);
    void setDescription(const QString &description);
    QString title() const;
    QString description() const;

    // Adds a push button below the description (prominent: the default, accent-coloured form)
    // that runs `action` when clicked. The button belongs to this view.
    QPushButton *addButton(const QString &text, std::function<void()> action, bool prominent = false);
    // Adds any view below the description and the buttons before it, centred; takes ownership.
    void addView(QWidget *view);

    QLabel *titleLabel() const { return m_title; }
    QLabel *descriptionLabel() const { return m_description; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void paintSymbol();

    QString m_symbol;
    QLabel *m_image = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_description = nullptr;
    QVBoxLayout *m_actions = nullptr;
};
