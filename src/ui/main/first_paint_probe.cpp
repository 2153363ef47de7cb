#include "ui/main/first_paint_probe.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include <cstdio>

namespace {

class FirstPaintProbe : public QObject {
public:
    FirstPaintProbe(QWidget &view, const QElapsedTimer &sinceMain) : QObject(&view), m_sinceMain(sinceMain)
    {
        view.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || m_seen)
            return false;
        m_seen = true;
        watched->removeEventFilter(this);
        // The root view paints first and its children after it, all in the same pass, which ends
        // with the flush to the screen. A queued call runs once that pass is over, so the figure
        // covers the whole window's first picture.
        QMetaObject::invokeMethod(this, [this] {
            std::printf("first paint: %.3f ms\n", double(m_sinceMain.nsecsElapsed()) / 1e6);
            std::fflush(stdout);
            QCoreApplication::quit();
        }, Qt::QueuedConnection);
        return false;
    }

private:
    QElapsedTimer m_sinceMain;
    bool m_seen = false;
};

} // namespace

bool exitAfterFirstPaintIfAsked(QWidget &view, const QElapsedTimer &sinceMain)
{
    const QByteArray asked = qgetenv("TOLVANE_EXIT_AFTER_FIRST_PAINT");
    if (asked.isEmpty() || asked == "0")
        return false;
    new FirstPaintProbe(view, sinceMain);
    return true;
}
