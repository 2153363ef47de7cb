#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

class AppModel;
class QLabel;
class QProgressBar;
class QTimer;

// The progress of the running download: a bar, below it the status text and
// "<downloaded> of <total>". It reads AppModel's byte counters and status and shows them at most
// four times a second (the model store reports far more often); counts that reach the total are
// shown at once. The places that show it give it its width and remove it when no download runs.
// Main thread only.
class DownloadProgressView : public QWidget {
    Q_OBJECT

public:
    // The bar's fixed range: QProgressBar takes int values and downloads pass 2 GiB.
    static constexpr int barMaximum = 10000;
    // The bar's value for the counts: downloaded × barMaximum / total in 64 bits (a total of 0 or
    // less counts as 1), clamped to 0..barMaximum.
    static int barValue(qint64 downloaded, qint64 total);
    // "<downloaded> of <total>", both through formattedByteCount (the total as given).
    static QString countsText(qint64 downloaded, qint64 total);

    explicit DownloadProgressView(AppModel &model, QWidget *parent = nullptr);

    // How many times the view took new values from the model (for the benchmark).
    int refreshCount() const { return m_refreshes; }

private:
    // A change of the model's counters or status: refreshes now, or once the quarter second
    // since the last refresh is over.
    void schedule();
    void refresh();
    // Keeps the counts' label as wide as its widest form for this total, so it does not jitter.
    void reserveCountsWidth(qint64 total);

    AppModel &m_model;
    QProgressBar *m_bar = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_counts = nullptr;
    QTimer *m_pending = nullptr;
    QElapsedTimer m_sinceRefresh;
    qint64 m_reservedForTotal = -1;
    int m_refreshes = 0;
};
