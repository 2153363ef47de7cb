#pragma once

#include <QWidget>

class QTimer;

// A small busy indicator (16 × 16): twelve spokes fading round. It animates only while visible
// (the timer runs from the show to the hide). Main thread only.
class Spinner : public QWidget {
    Q_OBJECT

public:
    explicit Spinner(QWidget *parent = nullptr);

    // Whether the animation runs (for tests).
    bool isAnimating() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer *m_timer = nullptr;
    int m_step = 0;
};
