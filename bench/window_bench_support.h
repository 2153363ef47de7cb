#pragma once

#include "median_reporter.h"

#include "storage/database.h"
#include "storage/model_catalogue.h"
#include "ui/main/settings_overlay.h"
#include "ui/ui_fixture.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QTest>
#include <QTextLayout>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <ctime>
#include <optional>

// What the benchmarks of the window share: the clock they time with, the event handling a case
// waits for, the program's start and end, and the settings panel's store and bare card.

// The main thread's CPU time: the machine is shared, so wall time would count other programs.
inline double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Lays `layout` (its text and font set) out in lines `width` wide, `spacing` apart, the way a
// bubble does with the bare text APIs; returns the height.
inline qreal layOutBareLines(QTextLayout &layout, int width, int spacing)
{
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height() + spacing;
    }
    layout.endLayout();
    return y;
}

// Sends the posted events and handles the pending ones `turns` times over, for what a change
// causes a turn or more later.
inline void drainEvents(int turns)
{
    for (int i = 0; i < turns; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// A benchmark program's main(): the offscreen platform unless QT_QPA_PLATFORM names another, the
// application, the cases the command line selects run with a MedianReporter, then
// `report(reporter, argc)` while the application still runs (argc as the benchmark library left
// it, its own flags taken out). Returns what `report` returns, the program's exit status.
template <typename Report>
int runWindowBenchmarks(int argc, char **argv, Report report)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const int status = report(static_cast<const MedianReporter &>(reporter), argc);
    benchmark::Shutdown();
    return status;
}

// The settings panel's store in `ui`: every catalogue file present (sparse), 100 top-level folders
// of 20 chats each, the window shown past the set-up at 1440x900. The first two folders' ids go to
// `folders` and, when given, the first folder's first two chats' to `chats`.
inline void prepareSettingsStore(UiFixture &ui, qint64 (&folders)[2], qint64 (*chats)[2] = nullptr)
{
    for (const ModelSpec &spec : ModelSpec::all())
        ui.installModel(spec.id);
    ui.prepare([&](Database &db) {
        for (int f = 0; f < 100; ++f) {
            const qint64 folder = db.addNode(std::nullopt, QStringLiteral("folder"), QStringLiteral("Folder %1").arg(f));
            if (f < 2)
                folders[f] = folder;
            for (int c = 0; c < 20; ++c) {
                const qint64 chat = db.addChat(folder, QStringLiteral("Chat %1.%2").arg(f).arg(c));
                if (chats && f == 0 && c < 2)
                    (*chats)[c] = chat;
            }
        }
    });
    ui.showWindow();
    ui.state().setSkippedSetup(true);
    ui.window().resize(1440, 900);
}

// Closes the settings panel and waits (2 s at the most) until its fade has ended and its view is gone.
inline void closeSettingsPanel(UiFixture &ui)
{
    ui.state().setSettingsSheet(std::nullopt);
    auto *overlay = ui.find<SettingsOverlay>(QStringLiteral("settingsOverlay"));
    (void)QTest::qWaitFor([&] { return !overlay->isVisible() && !overlay->sheetView(); }, 2000);
}

// A full-window backdrop: black at 38 % over what is under it, as the settings overlay's.
class BareBackdrop : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *event) override { QPainter(this).fillRect(event->rect(), QColor(0, 0, 0, 97)); }
};

// Times, in `state`, a card of `count` plain widgets in `window`: labels, six to a row, in a 600 px
// frame, built, shown, handled for `turns` turns of events and painted; counted as "widgets".
// With `backdrop`, the card lies on a BareBackdrop over the whole window, shown with it.
inline void timeBareCard(benchmark::State &state, QWidget &window, int count, int turns, bool backdrop = false)
{
    for (auto _ : state) {
        const double start = threadSeconds();
        QWidget *dimmed = nullptr;
        if (backdrop) {
            dimmed = new BareBackdrop(&window);
            dimmed->setGeometry(window.rect());
        }
        auto *card = new QWidget(dimmed ? dimmed : &window);
        card->setGeometry(420, 60, 600, 780);
        auto *column = new QVBoxLayout(card);
        int made = 1;
        while (made < count) {
            auto *row = new QHBoxLayout;
            column->addLayout(row);
            for (int i = 0; i < 6 && made < count; ++i, ++made)
                row->addWidget(new QLabel(QStringLiteral("Label %1").arg(made), card));
        }
        if (dimmed)
            dimmed->show();
        card->show();
        drainEvents(turns);
        benchmark::DoNotOptimize(card->grab());
        state.SetIterationTime(threadSeconds() - start);
        delete (dimmed ? dimmed : card);
        drainEvents(turns);
    }
    state.counters["widgets"] = count;
}
