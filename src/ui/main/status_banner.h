#pragma once

#include <QWidget>

class AppModel;
class WindowState;
class QFont;
class QLabel;
class QToolButton;
class Spinner;

// The text wrapped in `width` and cut after `lines` lines, the last one elided at its end; line
// breaks of the text count, the text is never read as markup.
QString elidedLines(const QString &text, const QFont &font, int width, int lines);

// The floating status banner at the bottom of the detail column: shown while the status is an
// error (with its Dismiss button), or while a recording, transcription or download runs without
// a reply. Centred, 24 px from the sides, 132 px above the bottom while the chat pane shows a
// chat, else 20 px (and then the column's pane ends above it). As wide as its text needs, up to
// the column. It places and raises itself in its parent, the detail column, and takes clicks
// only on itself. Main thread only.
class StatusBanner : public QWidget {
    Q_OBJECT

public:
    explicit StatusBanner(AppModel &model, WindowState &state, QWidget *parent = nullptr);

    // Whether the banner should show now, by the AppModel's state.
    bool wanted() const;
    // The distance between the banner and the bottom of its parent for the current state.
    int bottomOffset() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void place();
    // Keeps the banner's strip free at the bottom of the detail column while it shows.
    void reserveRoom(bool shown);
    // Whether the banner floats over a chat (above its composer) rather than under a pane.
    bool overChat() const;

    AppModel &m_model;
    WindowState &m_state;
    QLabel *m_errorMark = nullptr;
    Spinner *m_spinner = nullptr;
    QLabel *m_text = nullptr;
    QToolButton *m_dismiss = nullptr;
};
