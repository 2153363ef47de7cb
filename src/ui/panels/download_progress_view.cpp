/*
 * Shows a download's bar, status and byte counts while limiting how often they are redrawn. Model
 * signals go to schedule(), which either calls refresh() at once or starts a single-shot timer for
 * the rest of the interval; refresh() then reads all values afresh, so changes in between are
 * merged rather than queued. The counts label gets a minimum width for each new total, which keeps
 * the row still as digits change.
 */
#include "ui/panels/download_progress_view.h"

#include "app/app_model.h"
#include "ui/shared/byte_count.h"
#include "ui/shared/text_styles.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int refreshIntervalMs = 250;

// The widest text a count of up to `total` can take in `metrics`: every unit up to the total's,
// with each digit repeated, since digits differ in width in most fonts.
int widestCountWidth(const QFontMetrics &metrics, qint64 total)
{
    // Each 9 stands for any digit and is replaced by 0 to 9 in turn. For a total shown in MB, the
    // bytes, KB and MB forms are measured and the loop stops there; a unit that matches no form
    // leaves all six measured.
    static const char *const forms[] = {"999 bytes", "999 KB", "999.9 MB", "999.99 GB", "999.99 TB", "999.99 PB"};
    const QString totalText = formattedByteCount(total);
    int widest = 0;
    for (const char *form : forms) {
        for (char digit = '0'; digit <= '9'; ++digit) {
            QString text = QLatin1String(form);
            text.replace(QLatin1Char('9'), QLatin1Char(digit));
            widest = qMax(widest, metrics.horizontalAdvance(text + QStringLiteral(" of ") + totalText));
        }
        // Forms beyond the total's own unit never show.
        if (QString(QLatin1String(form)).section(QLatin1Char(' '), 1) == totalText.section(QLatin1Char(' '), 1))
            break;
    }
    return widest;
}

} // namespace

// 1500 of 6000 gives 1500 × 10000 / 6000 = 2500, a quarter of the bar. With a total of 0 the
// divisor is 1, so no bytes give 0 and any positive count fills the bar.
int DownloadProgressView::barValue(qint64 downloaded, qint64 total)
{
    const qint64 divisor = total > 0 ? total : 1;
    const qint64 clamped = qBound<qint64>(0, downloaded, divisor);
    // The product passes 64 bits only for counts beyond 922 PB; the wider type keeps even those
    // exact rather than wrapping.
    return int(static_cast<__int128>(clamped) * barMaximum / divisor);
}

QString DownloadProgressView::countsText(qint64 downloaded, qint64 total)
{
    return formattedByteCount(downloaded) + QStringLiteral(" of ") + formattedByteCount(total);
}

DownloadProgressView::DownloadProgressView(AppModel &model, QWidget *parent)
    : QWidget(parent), m_model(model), m_pending(new QTimer(this))
{
    setObjectName(QStringLiteral("downloadProgressView"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("downloadProgressBar"));
    m_bar->setRange(0, barMaximum);
    m_bar->setTextVisible(false);
    column->addWidget(m_bar);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    QPalette secondary = palette();
    secondary.setColor(QPalette::WindowText, shadeColor(Shade::secondary, secondary));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("downloadStatus"));
    m_counts = new QLabel(this);
    m_counts->setObjectName(QStringLiteral("downloadCounts"));
    m_counts->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    for (QLabel *label : {m_status, m_counts}) {
        label->setTextFormat(Qt::PlainText);
        label->setFont(textFont(TextStyle::subheadline));
        label->setPalette(secondary);
    }
    // A long status gives way before the counts do.
    m_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Together with the ignored size hint this lets the status shrink to nothing, while the
    // stretch gives it whatever room the counts leave.
    m_status->setMinimumWidth(0);
    row->addWidget(m_status, 1);
    row->addWidget(m_counts);
    column->addLayout(row);

    m_pending->setSingleShot(true);
    connect(m_pending, &QTimer::timeout, this, &DownloadProgressView::refresh);
    connect(&model, &AppModel::downloadedBytesChanged, this, &DownloadProgressView::schedule);
    connect(&model, &AppModel::downloadTotalBytesChanged, this, &DownloadProgressView::schedule);
    connect(&model, &AppModel::statusChanged, this, &DownloadProgressView::schedule);
    refresh();
}

// A change 100 ms after the last refresh starts the timer for the remaining 150 ms; one after 250
// ms or more refreshes directly. Reaching a known total skips the wait.
void DownloadProgressView::schedule()
{
    const qint64 total = m_model.downloadTotalBytes();
    const bool complete = total > 0 && m_model.downloadedBytes() >= total;
    if (complete || !m_sinceRefresh.isValid() || m_sinceRefresh.elapsed() >= refreshIntervalMs) {
        refresh();
        return;
    }
    // A running timer is left alone. Restarting it with each report would let a fast stream of
    // changes push the refresh back.
    if (!m_pending->isActive())
        m_pending->start(int(refreshIntervalMs - m_sinceRefresh.elapsed()));
}

void DownloadProgressView::refresh()
{
    // A direct refresh makes a waiting one needless, and restarting the clock here measures the
    // next interval from this refresh.
    m_pending->stop();
    m_sinceRefresh.start();
    ++m_refreshes;
    const qint64 downloaded = m_model.downloadedBytes();
    const qint64 total = m_model.downloadTotalBytes();
    m_bar->setValue(barValue(downloaded, total));
    m_status->setText(m_model.status());
    // Measuring text for ten digits in several units is done once per total, not on each refresh.
    // The initial -1 makes a first total of 0 or more count as new.
    if (total != m_reservedForTotal)
        reserveCountsWidth(total);
    m_counts->setText(countsText(downloaded, total));
}

void DownloadProgressView::reserveCountsWidth(qint64 total)
{
    m_reservedForTotal = total;
    m_counts->setMinimumWidth(widestCountWidth(m_counts->fontMetrics(), total) + 2);
}
