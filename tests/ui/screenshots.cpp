// Screenshots of the window for a person to look at. Runs on a real X server (xvfb-run, with
// QT_QPA_PLATFORM=xcb) under a window manager (openbox, when installed), so menus, popups and
// dialogs are real, framed windows and appear in the pictures: every picture is taken from the
// screen (QScreen::grabWindow on the root window) over the main window's frame. Each state starts from a fresh fixture (its own data folder, the real AppModel),
// is set up through AppModel and the window's state (WindowState), and is saved as
// <build folder>/screenshots/<name>.png.
//
// Every state is taken twice: in the desktop's palette into screenshots/, and under a dark
// palette the program sets into screenshots/dark/.
//
// Arguments: names of states to take (all when none); --light or --dark for one palette only.
// Exit status 1 when a state could not be set up or a checked picture is wrong (not the window's
// size, of one colour, or a text that does not stand out from what is under it: the pixels of
// the saved picture are read for every enabled button and label with text that is on top, and
// for the bubbles and the selected row where a state names them).
//
// Adding states: write a function `void add<Area>States(Shots &shots)` below, in a section of its
// own, that calls shots.add(name, setup) for each state, and call it from main(). `setup` gets a
// fresh UiFixture; it prepares the store, shows the window (ui.showWindow()), puts the window in
// the state and waits for what must be on screen (an alert, a dialog); it returns false when the
// state could not be reached. The picture is taken once the events have settled.
#include "ui/ui_fixture.h"

#include "app/app_model_probe.h"
#include "fixtures/file_server.h"
#include "storage/database.h"
#include "storage/image_store.h"
#include "ui/main/chat_view.h"
#include "ui/main/message_delegate.h"
#include "ui/main/message_list_model.h"
#include "ui/main/local_status.h"
#include "ui/main/settings_overlay.h"
#include "ui/main/sidebar_list.h"
#include "ui/main/sidebar_model.h"
#include "ui/served_catalogue.h"
#include "ui/panels/cartridge_list_view.h"
#include "ui/panels/download_progress_view.h"
#include "ui/panels/lock_views.h"
#include "ui/shared/text_styles.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGraphicsEffect>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QLinearGradient>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

struct Shot {
    QString name;
    std::function<bool(UiFixture &)> setup;
    // Whether the picture is checked (the window's size, more than one colour).
    bool checked = true;
};

class Shots {
public:
    void add(const QString &name, std::function<bool(UiFixture &)> setup, bool checked = true)
    {
        m_shots.push_back({name, std::move(setup), checked});
    }
    const std::vector<Shot> &all() const { return m_shots; }

private:
    std::vector<Shot> m_shots;
};

// Lets animations (the overlay's fade), layouts and paints finish.
void settle(int ms = 400)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
}

// ---- Contrast: a text against what is under it, read from the saved picture ----

// An area of the picture (in screen coordinates, found once the state has settled) whose text
// must have at least `ratio` contrast over its background.
struct ContrastCheck {
    QString what;
    std::function<QRect()> area;
    qreal ratio = 4.5;
};

// The checks the current state asked for besides the buttons and labels.
std::vector<ContrastCheck> &requestedChecks()
{
    static std::vector<ContrastCheck> checks;
    return checks;
}

// Asks for the contrast in `area` of `widget` (its coordinates) to be checked.
void expectContrast(const QString &what, QWidget *widget, std::function<QRect()> area, qreal ratio = 4.5)
{
    QPointer<QWidget> guarded(widget);
    requestedChecks().push_back({what, [guarded, area = std::move(area)] {
                                     if (!guarded)
                                         return QRect();
                                     const QRect local = area();
                                     return QRect(guarded->mapToGlobal(local.topLeft()), local.size());
                                 },
                                 ratio});
}

// The contrast of the text in `area`: the colour most of the area has (its background) against
// the colour furthest from it (the middle of the strokes); 0 for an empty area.
qreal textContrast(const QImage &image, const QRect &area)
{
    const QRect inside = area.intersected(image.rect());
    if (inside.isEmpty())
        return 0;
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    qreal best = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, contrastRatio(QColor::fromRgb(it.key()), QColor::fromRgb(background)));
    return best;
}

// Whether the widget is what a person sees at its centre (not under an overlay or a window).
bool onTop(QWidget *widget)
{
    const QPoint centre = widget->mapToGlobal(widget->rect().center());
    QWidget *shown = QApplication::widgetAt(centre);
    return shown && (shown == widget || widget->isAncestorOf(shown));
}

// Large text (18 points, or 14 in bold) needs 3:1, other text 4.5:1.
qreal neededRatio(const QFont &font)
{
    const qreal points = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize() * 0.75;
    return points >= 18 || (font.bold() && points >= 14) ? 3.0 : 4.5;
}

// The checks of every enabled button and label with text on top, in every top-level window.
std::vector<ContrastCheck> widgetChecks()
{
    std::vector<ContrastCheck> checks;
    QSet<QWidget *> seen;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (!top->isVisible())
            continue;
        for (QWidget *widget : top->findChildren<QWidget *>()) {
            if (seen.contains(widget))
                continue;
            seen.insert(widget);
            QString text;
            if (auto *button = qobject_cast<QAbstractButton *>(widget))
                text = button->text();
            else if (auto *label = qobject_cast<QLabel *>(widget); label && label->pixmap().isNull())
                text = label->text();
            if (text.trimmed().isEmpty() || !widget->isVisible() || !widget->isEnabled() || !onTop(widget))
                continue;
            QPointer<QWidget> guarded(widget);
            const QString kind = QString::fromLatin1(widget->metaObject()->className());
            checks.push_back({kind + QStringLiteral(" \"") + text.simplified().left(40) + QLatin1Char('"'), [guarded] {
                                  if (!guarded)
                                      return QRect();
                                  // Inside its border, where only its own background and text are.
                                  const QRect inner = guarded->rect().adjusted(3, 3, -3, -3);
                                  return QRect(guarded->mapToGlobal(inner.topLeft()), inner.size());
                              },
                              neededRatio(widget->font())});
        }
    }
    return checks;
}

// The checks that fail on `image` (the picture of `frame`), one line each.
QStringList failedContrast(const QImage &image, const QRect &frame, qreal ratio, const std::vector<ContrastCheck> &checks)
{
    QStringList failed;
    for (const ContrastCheck &check : checks) {
        const QRect area = check.area();
        if (area.isEmpty())
            continue;
        const QRect pixels(QPoint(qRound((area.x() - frame.x()) * ratio), qRound((area.y() - frame.y()) * ratio)),
                           area.size() * ratio);
        const qreal contrast = textContrast(image, pixels);
        if (contrast > 0 && contrast < check.ratio)
            failed.append(QStringLiteral("%1: %2:1, needs %3:1").arg(check.what).arg(contrast, 0, 'f', 2).arg(check.ratio));
    }
    return failed;
}

// The dark palette the second round of pictures is taken in (a dark desktop theme's colours).
QPalette darkPalette()
{
    QPalette palette;
    const QColor window(0x35, 0x35, 0x35), base(0x2a, 0x2a, 0x2a), text(0xee, 0xee, 0xee), disabled(0x80, 0x80, 0x80);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, QColor(0x42, 0x42, 0x42));
    palette.setColor(QPalette::ToolTipBase, QColor(0x20, 0x20, 0x20));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x3c, 0x3c, 0x3c));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(0xff, 0x6b, 0x60));
    palette.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
    palette.setColor(QPalette::Midlight, QColor(0x45, 0x45, 0x45));
    palette.setColor(QPalette::Mid, QColor(0x2a, 0x2a, 0x2a));
    palette.setColor(QPalette::Dark, QColor(0x1e, 0x1e, 0x1e));
    palette.setColor(QPalette::Shadow, QColor(0x10, 0x10, 0x10));
    palette.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x5e, 0xa8, 0xf0));
    palette.setColor(QPalette::LinkVisited, QColor(0xa0, 0x8c, 0xf0));
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
        palette.setColor(QPalette::Disabled, role, disabled);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x50, 0x50, 0x50));
    return palette;
}

bool ofOneColour(const QImage &image)
{
    if (image.isNull())
        return true;
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != first)
                return false;
        }
    }
    return true;
}

// ---- Shared set-up ----

// A store with the default models installed, a few folders and chats (a folder inside another,
// one with a chat of its own script), as a person has after a while of use.
struct SampleStore {
    qint64 inbox = 0;
    qint64 work = 0;
    qint64 drafts = 0;
    qint64 holiday = 0;
    qint64 inboxChat = 0;
    qint64 workChat = 0;
};

SampleStore prepareSampleStore(UiFixture &ui)
{
    ui.installDefaults();
    SampleStore ids;
    ui.prepare([&](Database &db) {
        const QList<Node> existing = db.nodes();
        ids.inbox = existing.isEmpty() ? db.addNode(std::nullopt, QStringLiteral("folder"), QStringLiteral("Inbox")) : existing.first().id;
        ids.work = db.addNode(std::nullopt, QStringLiteral("folder"), QStringLiteral("Work"));
        ids.drafts = db.addNode(ids.work, QStringLiteral("folder"), QStringLiteral("Drafts"));
        ids.holiday = db.addNode(std::nullopt, QStringLiteral("folder"), QStringLiteral("Holiday plans"));
        db.addChat(ids.inbox, QStringLiteral("Quick question"));
        ids.inboxChat = db.addChat(ids.inbox, QStringLiteral("Recipe ideas"));
        db.addChat(ids.drafts, QStringLiteral("Cover letter"));
        db.addChat(ids.holiday, QStringLiteral("Train times"));
        ids.workChat = db.addChat(ids.work, QStringLiteral("Weekly report"));
    });
    return ids;
}

// Shows the window on the sample store and waits until it is exposed.
SampleStore showSample(UiFixture &ui)
{
    const SampleStore ids = prepareSampleStore(ui);
    ui.showWindow();
    return ids;
}

bool alertShown(const QString &objectName) { return UiFixture::waitForAlert(objectName) != nullptr; }

// ---- The window's root view: gate, drop highlight, alerts, overlay, lock sheet ----

void addWindowStates(Shots &shots)
{
    shots.add(QStringLiteral("setup-placeholder"), [](UiFixture &ui) {
        // No chat model installed: the first-run gate shows the set-up.
        ui.showWindow();
        return !ui.view().showsMainView();
    });
    shots.add(QStringLiteral("main-window"), [](UiFixture &ui) {
        showSample(ui);
        return ui.view().showsMainView();
    });
    shots.add(QStringLiteral("drop-highlight"), [](UiFixture &ui) {
        showSample(ui);
        ui.state().setIsDropTargeted(true);
        return ui.view().showsMainView();
    });
    shots.add(QStringLiteral("alert-delete-folder"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        ui.state().setPendingDeletion(DeleteTarget::folder(ids.work));
        return alertShown(QStringLiteral("deletionAlert"));
    });
    shots.add(QStringLiteral("alert-delete-chat"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        ui.state().setPendingDeletion(DeleteTarget::chat(ids.workChat));
        return alertShown(QStringLiteral("deletionAlert"));
    });
    shots.add(QStringLiteral("alert-delete-script"), [](UiFixture &ui) {
        showSample(ui);
        const QUrl script = ui.writeScript(QStringLiteral("Travel helper.tolvane.js"));
        ui.state().setPendingDeletion(DeleteTarget::script(script));
        return alertShown(QStringLiteral("deletionAlert"));
    });
    shots.add(QStringLiteral("alert-replace-chat-script"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        const QUrl script = ui.writeScript(QStringLiteral("Editor.tolvane"));
        ui.state().setPendingCartridgeReplacement(PendingChatCartridge{ids.inboxChat, script});
        return alertShown(QStringLiteral("chatCartridgeAlert"));
    });
    shots.add(QStringLiteral("alert-replace-folder-script"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        const QUrl script = ui.writeScript(QStringLiteral("Reviewer.tolvane"));
        ui.state().setPendingFolderCartridge(PendingFolderCartridge{ids.work, script});
        return alertShown(QStringLiteral("folderCartridgeAlert"));
    });
    const auto overlayUp = [](UiFixture &ui) {
        auto *overlay = ui.find<SettingsOverlay>(QStringLiteral("settingsOverlay"));
        return overlay && QTest::qWaitFor([&] { return overlay->isVisible() && overlay->sheetView(); });
    };
    shots.add(QStringLiteral("settings-global"), [overlayUp](UiFixture &ui) {
        showSample(ui);
        ui.state().setSettingsSheet(SettingsSheet::global());
        return overlayUp(ui);
    });
    shots.add(QStringLiteral("settings-folder"), [overlayUp](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        ui.state().setSettingsSheet(SettingsSheet::folder(ids.work));
        return overlayUp(ui);
    });
    shots.add(QStringLiteral("settings-chat"), [overlayUp](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        ui.state().setSettingsSheet(SettingsSheet::chat(ids.workChat));
        return overlayUp(ui);
    });
    shots.add(QStringLiteral("lock-sheet"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        ui.model().setLockSheet(LockSheet::unlock(UnlockPurpose::open(ids.work)));
        return QTest::qWaitFor([] { return UiFixture::visibleTopLevel(QStringLiteral("lockSheetDialog")) != nullptr; });
    });
}

// ---- The chat pane: welcome states, bubbles, summary, live reply, banner, composer ----

// A chat "Trip to the coast" of a few turns (user, assistant and a script's own role), selected,
// past the set-up. With `images`, one turn carries a picture and its description (opened) and
// another a picture that is gone.
qint64 showConversation(UiFixture &ui, bool models, bool images)
{
    if (models)
        ui.installDefaults();
    qint64 chat = 0;
    QList<qint64> ids;
    ui.prepare([&](Database &db) {
        chat = db.addChat(db.nodes().first().id, QStringLiteral("Trip to the coast"));
        const auto add = [&](const char *role, const QString &body) {
            ids.append(db.addMessage({.chatID = chat, .role = role, .body = body}).id);
        };
        add("user", QStringLiteral("We want to spend three days by the sea in May. Where should we go?"));
        add("assistant", QStringLiteral("A quiet harbour town works well in May: the water is still cool, but the "
                                        "walks along the cliffs are at their best and the crowds have not come yet."));
        add("narrator", QStringLiteral("The travel script added the tide table for the week."));
        add("user", QStringLiteral("And what should we pack?"));
        add("assistant", QStringLiteral("Layers, a rain jacket, good shoes for the cliff paths, and a warm jumper "
                                        "for the evenings.\n\nIf you plan to swim, a wetsuit makes the cold water "
                                        "a pleasure."));
    });
    ui.showWindow();
    ui.state().setSkippedSetup(true);
    ui.model().selectChat(chat);
    if (images) {
        QImage picture(640, 400, QImage::Format_RGB32);
        QPainter painter(&picture);
        QLinearGradient sky(0, 0, 0, 400);
        sky.setColorAt(0, QColor(120, 180, 230));
        sky.setColorAt(0.55, QColor(200, 225, 240));
        sky.setColorAt(0.56, QColor(30, 90, 140));
        sky.setColorAt(1, QColor(20, 60, 100));
        painter.fillRect(picture.rect(), sky);
        painter.setBrush(QColor(250, 220, 120));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPoint(480, 120), 50, 50);
        painter.end();
        const QString path = ui.scratchFolder() + QStringLiteral("/harbour.png");
        picture.save(path, "PNG");
        Database &db = ui.model().database();
        const QString name = ui.model().imageStore().importImage(path, false);
        const qint64 shown = db.addMessage({.chatID = chat,
                                            .role = "user",
                                            .body = QStringLiteral("This is the harbour from the hotel's website."),
                                            .image = name})
                                 .id;
        db.setImageDescription(shown, QStringLiteral("A harbour under a clear sky, the sun high over calm blue water."));
        db.addMessage({.chatID = chat,
                       .role = "user",
                       .body = QStringLiteral("And this one was taken on the beach."),
                       .image = QStringLiteral("missing.jpg")});
        db.addMessage({.chatID = chat,
                       .role = "assistant",
                       .body = QStringLiteral("The harbour looks calm; the beach photo did not come through.")});
        ui.model().reload();
        settle(200);
        auto *view = ui.find<ChatView>(QStringLiteral("chatView"));
        view->messageDelegate()->setExpanded(shown, true);
    }
    settle(200);
    return chat;
}

// Asks for the text of the first bubble of each role to be checked against the bubble.
void expectBubbleContrast(UiFixture &ui)
{
    auto *view = ui.find<ChatView>(QStringLiteral("chatView"));
    QListView *list = view->messageList();
    for (const QString role : {QStringLiteral("user"), QStringLiteral("assistant")}) {
        expectContrast(role + QStringLiteral(" bubble"), list->viewport(), [view, list, role] {
            QAbstractItemModel *rows = list->model();
            for (int row = 0; row < rows->rowCount(); ++row) {
                const QModelIndex index = rows->index(row, 0);
                if (index.data(MessageListModel::RoleRole).toString() == role)
                    return view->messageDelegate()->geometry(list->visualRect(index), index).bubble.adjusted(6, 6, -6, -6);
            }
            return QRect();
        });
    }
}

// Asks for the selected sidebar row's name to be checked against its highlight.
void expectSelectedRowContrast(UiFixture &ui, qint64 chat)
{
    auto *list = ui.find<SidebarList>(QStringLiteral("sidebarList"));
    expectContrast(QStringLiteral("selected row"), list->viewport(), [list, chat] {
        SidebarModel *model = list->sidebarModel();
        const QModelIndex index = model->index(model->indexOf(SidebarRow::Kind::chat, chat));
        const SidebarRowParts parts = sidebarRowParts(list->visualRect(index), index, list->fontMetrics());
        return parts.background.adjusted(4, 2, -4, -2);
    });
}

void addChatStates(Shots &shots)
{
    shots.add(QStringLiteral("chat-welcome-install"), [](UiFixture &ui) {
        ui.prepare([](Database &db) { db.addChat(db.nodes().first().id, QStringLiteral("New chat")); });
        ui.showWindow();
        ui.state().setSkippedSetup(true);
        return ui.find(QStringLiteral("installModelState")) != nullptr;
    });
    shots.add(QStringLiteral("chat-welcome-start"), [](UiFixture &ui) {
        ui.installModel(QStringLiteral("qwen-0.8b"));
        ui.prepare([](Database &db) { db.addChat(db.nodes().first().id, QStringLiteral("New chat")); });
        ui.showWindow();
        ui.state().setSkippedSetup(true);
        return ui.view().showsMainView();
    });
    shots.add(QStringLiteral("chat-messages"), [](UiFixture &ui) {
        showConversation(ui, true, true);
        expectBubbleContrast(ui);
        return ui.view().showsMainView();
    });
    shots.add(QStringLiteral("chat-summary-popover"), [](UiFixture &ui) {
        const qint64 chat = showConversation(ui, true, false);
        const QList<Message> messages = ui.model().visibleMessages();
        ui.model().database().setChatSummary(chat, QStringLiteral("The user plans three days by the sea in May and "
                                                                  "asked where to go; a quiet harbour town was suggested."),
                                             messages.at(1).id);
        ui.model().reload();
        settle(200);
        ui.state().setShowSummary(true);
        return QTest::qWaitFor([&] { return UiFixture::visibleTopLevel(QStringLiteral("summaryPopover")) != nullptr; });
    });
    shots.add(QStringLiteral("chat-progress-generating"), [](UiFixture &ui) {
        showConversation(ui, true, false);
        AppModelProbe::setIsGenerating(ui.model(), true);
        ui.model().setStatus(QStringLiteral("Loading local model…"));
        return true;
    });
    shots.add(QStringLiteral("chat-streaming"), [](UiFixture &ui) {
        showConversation(ui, true, false);
        AppModelProbe::setIsGenerating(ui.model(), true);
        ui.model().setStatus(QStringLiteral("Generating…"));
        const QString partial = QStringLiteral("For a week of cold mornings, pack a thermos and");
        AppModelProbe::setLiveReply(ui.model(), partial, partial);
        return true;
    });
    shots.add(QStringLiteral("chat-no-model-banner"), [](UiFixture &ui) {
        showConversation(ui, false, false);
        return ui.find(QStringLiteral("noModelBanner")) != nullptr;
    });
    shots.add(QStringLiteral("composer-image"), [](UiFixture &ui) {
        showConversation(ui, true, false);
        ui.model().attachImage(ui.writeImage(QStringLiteral("beach.png")).toLocalFile());
        ui.model().setComposer(QStringLiteral("What do you see here?"));
        return QTest::qWaitFor([&] { return ui.model().pendingImage().has_value(); });
    });
    shots.add(QStringLiteral("composer-recording"), [](UiFixture &ui) {
        showConversation(ui, true, false);
        AppModelProbe::setIsRecording(ui.model(), true);
        // What the model shows once the microphone has started.
        ui.model().setStatus(QStringLiteral("Recording…"));
        return true;
    });
}

// ---- The sidebar, the search pane, the status banner and the Local popover ----

// The sample store with messages the search finds, in the Weekly report and Recipe ideas chats.
SampleStore showSearchableSample(UiFixture &ui)
{
    SampleStore ids = prepareSampleStore(ui);
    ui.prepare([&](Database &db) {
        db.addMessage({.chatID = ids.workChat,
                       .role = "user",
                       .body = QStringLiteral("Can you draft the weekly report from these notes?")});
        db.addMessage(
            {.chatID = ids.workChat,
             .role = "assistant",
             .body = QStringLiteral("Here is a draft of the weekly report: the release moved to Thursday, the "
                                    "budget review is done and two hires start next week.")});
        db.addMessage({.chatID = ids.inboxChat,
                       .role = "user",
                       .body = QStringLiteral("Ideas for a quick weekday dinner, reported as a list?")});
    });
    ui.showWindow();
    return ids;
}

// The Local popover open, once it shows.
bool localPopoverUp(UiFixture &ui)
{
    ui.state().setShowLocalInfo(true);
    auto *button = ui.find<LocalStatusButton>(QStringLiteral("localStatusButton"));
    return button && QTest::qWaitFor([&] { return button->popover() && button->popover()->isVisible(); });
}

// The chat model installed from a served catalogue, its projector and dictation model served and
// held after their first bytes, so a download started now stays running.
void serveHeldDownloads(UiFixture &ui, const std::shared_ptr<ServedCatalogue> &served)
{
    ui.editServices([served](AppModel::Services &services) { services.catalogue = served->catalogue; });
    for (const ModelSpec &spec : served->catalogue) {
        if (spec.id != QStringLiteral("qwen-0.8b"))
            continue;
        QDir().mkpath(ui.app.modelsFolder());
        QFile file(ui.app.modelsFolder() + QLatin1Char('/') + spec.fileName);
        if (file.open(QIODevice::WriteOnly))
            file.write(served->bodies.value(spec.id));
    }
}

void addSidebarStates(Shots &shots)
{
    shots.add(QStringLiteral("sidebar-folders"), [](UiFixture &ui) {
        // Work > Drafts nested and open, Holiday plans collapsed, Private locked away, Journal
        // locked and unlocked for now.
        const SampleStore ids = prepareSampleStore(ui);
        qint64 privateFolder = 0, journal = 0;
        ui.prepare([&](Database &db) {
            privateFolder = db.addNode(std::nullopt, QStringLiteral("folder"), QStringLiteral("Private"));
            db.addChat(privateFolder, QStringLiteral("Bank letters"));
            journal = db.addNode(std::nullopt, QStringLiteral("folder"), QStringLiteral("Journal"));
            db.addChat(journal, QStringLiteral("Monday"));
        });
        ui.showWindow();
        const QString password = QStringLiteral("correct horse");
        if (!ui.model().createVault({.password = password, .folderID = privateFolder}))
            return false;
        ui.model().setLockSheet(std::nullopt);
        if (ui.model().unlock(password, UnlockPurpose::lock(journal)) != AppModel::VaultOutcome::done)
            return false;
        ui.model().lockAllFolders();
        // Journal opened again for now; Private stays locked away.
        if (ui.model().unlock(password, UnlockPurpose::open(journal)) != AppModel::VaultOutcome::done
            || !ui.model().unlockedFolderIDs().contains(journal))
            return false;
        ui.model().setLockSheet(std::nullopt);
        ui.state().setCollapsedFolderIDs({ids.holiday});
        ui.model().selectChat(ids.workChat);
        ui.state().setPane(Pane::chat);
        expectSelectedRowContrast(ui, ids.workChat);
        return true;
    });
    shots.add(QStringLiteral("sidebar-row-menu"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        auto *list = ui.find<SidebarList>(QStringLiteral("sidebarList"));
        SidebarModel *model = list->sidebarModel();
        const QModelIndex work = model->index(model->indexOf(SidebarRow::Kind::folder, ids.work));
        // From elsewhere first: a pointer already on the row (left there by an earlier state)
        // does not move, and no hover would come.
        QTest::mouseMove(&ui.window(), QPoint(ui.window().width() - 5, ui.window().height() - 5));
        settle(100);
        QTest::mouseMove(list->viewport(), list->visualRect(work).center());
        if (!QTest::qWaitFor([&] { return ui.state().hoveredFolderID() == ids.work; }))
            return false;
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->menuButtonRect(work).center());
        return QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; });
    });
    shots.add(QStringLiteral("sidebar-rename"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        ui.state().beginRename(RenameTarget::folder(ids.drafts), QStringLiteral("Drafts"));
        auto *list = ui.find<SidebarList>(QStringLiteral("sidebarList"));
        // Without a window manager the window is not made active on its own: the field's focus
        // (and its caret) need it.
        ui.window().activateWindow();
        if (!QTest::qWaitFor([&] { return list->renameField() != nullptr; }))
            return false;
        list->renameField()->setFocus();
        list->renameField()->selectAll();
        QTest::keyClicks(list->renameField(), QStringLiteral("Letters and draf"));
        return true;
    });
    shots.add(QStringLiteral("search-empty"), [](UiFixture &ui) {
        showSearchableSample(ui);
        ui.state().setPane(Pane::search);
        return true;
    });
    shots.add(QStringLiteral("search-hits"), [](UiFixture &ui) {
        showSearchableSample(ui);
        ui.state().setPane(Pane::search);
        auto *field = ui.find<QLineEdit>(QStringLiteral("searchField"));
        if (!field)
            return false;
        ui.window().activateWindow();
        QTest::keyClicks(field, QStringLiteral("report"));
        if (!QTest::qWaitFor([&] { return !ui.model().searchHits().isEmpty(); }))
            return false;
        // The pointer on the second hit: its hover highlight.
        auto *hits = ui.find<QListView>(QStringLiteral("searchHits"));
        if (!hits || !QTest::qWaitFor([&] { return hits->isVisible() && hits->model()->rowCount() > 1; }))
            return false;
        settle(100);
        QTest::mouseMove(hits->viewport(), hits->visualRect(hits->model()->index(1, 0)).center());
        return true;
    });
    shots.add(QStringLiteral("search-no-results"), [](UiFixture &ui) {
        showSearchableSample(ui);
        ui.state().setPane(Pane::search);
        ui.model().setSearchTerm(QStringLiteral("lighthouse"));
        return QTest::qWaitFor([&] { return ui.find(QStringLiteral("searchNoResults"))->isVisible(); });
    });
    shots.add(QStringLiteral("banner-error"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        ui.model().selectChat(ids.workChat);
        ui.state().setPane(Pane::chat);
        ui.model().setStatus(QStringLiteral("The script “Reviewer” stopped: TypeError: undefined is not an object "
                                            "(evaluating 'turn.messages[0].text'), at line 12 of its turn step, "
                                            "while it was answering the second message of the chat."));
        ui.model().setStatusIsError(true);
        return ui.find(QStringLiteral("statusBanner"))->isVisible();
    });
    shots.add(QStringLiteral("banner-busy"), [served = std::make_shared<ServedCatalogue>(
                                                  QHash<QString, FileServer::Route>{
                                                      {QStringLiteral("qwen-0.8b-vision"), ServedCatalogue::heldRoute()},
                                                      {QStringLiteral("whisper-base"), ServedCatalogue::heldRoute()}})](UiFixture &ui) {
        serveHeldDownloads(ui, served);
        ui.state().setSkippedSetup(true);
        ui.showWindow();
        ui.model().install(ui.model().missingModels());
        ui.state().setPane(Pane::search);
        return ui.model().busyModelID() && ui.find(QStringLiteral("statusBanner"))->isVisible();
    });
    shots.add(QStringLiteral("local-ready"), [](UiFixture &ui) {
        showSample(ui);
        return localPopoverUp(ui);
    });
    shots.add(QStringLiteral("local-models-missing"), [](UiFixture &ui) {
        ui.installModel(QStringLiteral("qwen-0.8b"));
        ui.showWindow();
        ui.state().setSkippedSetup(true);
        return localPopoverUp(ui);
    });
    shots.add(QStringLiteral("local-no-chat-model"), [](UiFixture &ui) {
        ui.showWindow();
        ui.state().setSkippedSetup(true);
        return localPopoverUp(ui);
    });
    shots.add(QStringLiteral("local-download-progress"), [served = std::make_shared<ServedCatalogue>(
                                                              QHash<QString, FileServer::Route>{
                                                                  {QStringLiteral("qwen-0.8b-vision"), ServedCatalogue::heldRoute()},
                                                                  {QStringLiteral("whisper-base"), ServedCatalogue::heldRoute()}})](UiFixture &ui) {
        serveHeldDownloads(ui, served);
        ui.state().setSkippedSetup(true);
        ui.showWindow();
        if (!localPopoverUp(ui))
            return false;
        auto *download = ui.find<LocalStatusButton>(QStringLiteral("localStatusButton"))->popover()->findChild<QPushButton *>(QStringLiteral("downloadButton"));
        if (!download)
            return false;
        download->click();
        return ui.model().busyModelID()
               && QTest::qWaitFor([&] { return ui.find(QStringLiteral("missingModelsDownload")) != nullptr; });
    });
}

// Takes one state's picture; false when it failed (the message says why).
bool take(const Shot &shot, const QDir &folder)
{
    requestedChecks().clear();
    UiFixture ui;
    if (!shot.setup(ui)) {
        std::fprintf(stderr, "%s: the state was not reached\n", qPrintable(shot.name));
        return false;
    }
    settle();
    MainWindow &window = ui.window();
    // The frame's rectangle on the screen, taken from the root window, so every window over it
    // (alerts, dialogs, menus) is in the picture as a person would see it.
    QScreen *screen = window.screen();
    const QRect frame = window.frameGeometry();
    const QPixmap picture = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    const QString path = folder.filePath(shot.name + QStringLiteral(".png"));
    if (!picture.save(path)) {
        std::fprintf(stderr, "%s: cannot write %s\n", qPrintable(shot.name), qPrintable(path));
        return false;
    }
    if (!shot.checked)
        return true;
    const QImage image = picture.toImage();
    const QSize expected = frame.size() * screen->devicePixelRatio();
    if (image.size() != expected) {
        std::fprintf(stderr, "%s: the picture is %dx%d, the window %dx%d\n", qPrintable(shot.name), image.width(),
                     image.height(), expected.width(), expected.height());
        return false;
    }
    if (ofOneColour(image)) {
        std::fprintf(stderr, "%s: the picture is of one colour\n", qPrintable(shot.name));
        return false;
    }
    std::vector<ContrastCheck> checks = widgetChecks();
    checks.insert(checks.end(), requestedChecks().begin(), requestedChecks().end());
    const QStringList failed = failedContrast(image, frame, screen->devicePixelRatio(), checks);
    for (const QString &line : failed)
        std::fprintf(stderr, "%s: too little contrast: %s\n", qPrintable(shot.name), qPrintable(line));
    return failed.isEmpty();
}

// ---- Global settings, the lock sheets and the Locked folders section, the first-run set-up ----

// The lock sheet on show (an old one may still wait for its deletion, hidden).
LockSheetView *shownLockSheet()
{
    QWidget *dialog = UiFixture::visibleTopLevel(QStringLiteral("lockSheetDialog"));
    if (!dialog)
        return nullptr;
    for (LockSheetView *view : dialog->findChildren<LockSheetView *>()) {
        if (!view->isHidden())
            return view;
    }
    return nullptr;
}

// Opens `sheet` and waits until it shows.
bool openLockSheet(UiFixture &ui, const LockSheet &sheet)
{
    ui.model().setLockSheet(sheet);
    return QTest::qWaitFor([&] {
        LockSheetView *view = shownLockSheet();
        return view && view->sheet().id() == sheet.id() && view->isVisible();
    });
}

// Types into the shown sheet's field; false when it has no such field.
bool typeInto(const QString &field, const QString &text)
{
    LockSheetView *view = shownLockSheet();
    auto *edit = view ? view->findChild<QLineEdit *>(field) : nullptr;
    if (!edit)
        return false;
    edit->setText(text);
    return true;
}

// Clicks the shown sheet's button and waits until the note shows.
bool clickForNote(const QString &button, const QString &note)
{
    LockSheetView *view = shownLockSheet();
    auto *target = view ? view->findChild<QPushButton *>(button) : nullptr;
    if (!target || !target->isEnabled())
        return false;
    target->click();
    return QTest::qWaitFor([&] {
        QWidget *shown = view->findChild<QWidget *>(note);
        return shown && shown->isVisible();
    });
}

const QString sheetPassword = QStringLiteral("harbour-lights");

// The sample store with "Work" locked under sheetPassword and closed again; the recovery key.
QString lockWork(UiFixture &ui, const SampleStore &ids)
{
    const QString key = ui.model().createVault({.password = sheetPassword, .folderID = ids.work}).value_or(QString());
    ui.model().lockAllFolders();
    return key;
}

// The global card, up, with its form scrolled so that `step` (0 is the top) pages of its scroll
// area are above, or so that the widget named `shown` is in view.
bool showGlobalCard(UiFixture &ui, int step, const QString &shown = {})
{
    ui.state().setSettingsSheet(SettingsSheet::global());
    auto *overlay = ui.find<SettingsOverlay>(QStringLiteral("settingsOverlay"));
    if (!overlay || !QTest::qWaitFor([&] { return overlay->isVisible() && overlay->sheetView(); }))
        return false;
    settle(200);
    // On xcb the card's form is not painted while the overlay's opacity effect (around the card's
    // own shadow effect) is on: the nested effects lose their painter. Fully faded in, the effect
    // changes nothing, so it is turned off for the picture.
    if (QGraphicsEffect *fade = overlay->graphicsEffect())
        fade->setEnabled(false);
    overlay->update();
    auto *scroll = overlay->sheetView()->findChild<QScrollArea *>();
    if (!scroll)
        return false;
    if (!shown.isEmpty()) {
        QWidget *target = scroll->widget()->findChild<QWidget *>(shown);
        if (!target)
            return false;
        scroll->ensureWidgetVisible(target, 0, 24);
    } else {
        QScrollBar *bar = scroll->verticalScrollBar();
        // Each step keeps a little of the previous page in view.
        bar->setValue(std::min(bar->maximum(), step * (scroll->viewport()->height() - 60)));
    }
    return true;
}

// The default models served from a loopback server of the shots' own: each file's first 4 MB
// and then a held connection, or a connection closed there (`broken`).
std::shared_ptr<FileServer> serveDefaultModels(UiFixture &ui, bool broken)
{
    constexpr qint64 sentBytes = 4'000'000;
    auto server = std::make_shared<FileServer>();
    const QStringList ids{QStringLiteral("qwen-0.8b"), QStringLiteral("qwen-0.8b-vision"), QStringLiteral("whisper-base")};
    for (const QString &id : ids) {
        const std::optional<ModelSpec> spec = ModelSpec::withID(id);
        FileServer::Route route;
        route.body = QByteArray(sentBytes, 'x');
        route.contentLength = spec->byteCount;
        route.sendOnly = sentBytes;
        route.hangUp = broken;
        server->addRoute(QStringLiteral("/") + spec->fileName, route);
    }
    if (!server->start())
        return nullptr;
    ui.editServices([server](AppModel::Services &services) {
        for (ModelSpec &spec : services.catalogue)
            spec.url = server->url(QStringLiteral("/") + spec.fileName);
    });
    return server;
}

void addSettingsAndLockStates(Shots &shots)
{
    // The card's top is settings-global; these are the pages below it.
    for (int step = 1; step <= 2; ++step) {
        shots.add(QStringLiteral("global-card-%1").arg(step), [step](UiFixture &ui) {
            showSample(ui);
            return showGlobalCard(ui, step);
        });
    }
    shots.add(QStringLiteral("global-erase-alert"), [](UiFixture &ui) {
        showSample(ui);
        if (!showGlobalCard(ui, 0, QStringLiteral("eraseButton")))
            return false;
        ui.state().setShowEraseConfirmation(true);
        return alertShown(QStringLiteral("eraseAlert"));
    });
    shots.add(QStringLiteral("lock-section-no-vault"), [](UiFixture &ui) {
        showSample(ui);
        return showGlobalCard(ui, 0, QStringLiteral("lockSection"));
    });
    shots.add(QStringLiteral("lock-section-vault"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        lockWork(ui, ids);
        return showGlobalCard(ui, 0, QStringLiteral("lockSection"));
    });

    // The first-run set-up: the servers live as long as the shots, past each picture.
    auto servers = std::make_shared<std::vector<std::shared_ptr<FileServer>>>();
    // Another chat model chosen, and the keyboard's focus moved on to "Skip for now" (its ring
    // shows; the untouched set-up is setup-placeholder).
    shots.add(QStringLiteral("setup-keyboard-focus"), [](UiFixture &ui) {
        ui.showWindow();
        auto *picker = ui.find<QComboBox>(QStringLiteral("chatModelPicker"));
        if (!picker || picker->count() < 3)
            return false;
        picker->setCurrentIndex(2);
        ui.window().activateWindow();
        if (!QTest::qWaitForWindowActive(&ui.window()))
            return false;
        picker->setFocus(Qt::TabFocusReason);
        // Dictation, Download, then Skip for now.
        for (int step = 0; step < 3; ++step) {
            if (!QApplication::focusWidget())
                return false;
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        return QTest::qWaitFor([&] {
            QWidget *focused = QApplication::focusWidget();
            return focused && focused->objectName() == QStringLiteral("skipSetupButton");
        });
    });
    // Serves the default models (kept past the picture), shows the set-up and presses Download.
    const auto startDownload = [servers](UiFixture &ui, bool broken) {
        std::shared_ptr<FileServer> server = serveDefaultModels(ui, broken);
        if (!server)
            return false;
        servers->push_back(server);
        ui.showWindow();
        auto *button = ui.find<QPushButton>(QStringLiteral("setupDownloadButton"));
        if (!button)
            return false;
        button->click();
        return true;
    };
    shots.add(QStringLiteral("setup-downloading"), [startDownload](UiFixture &ui) {
        // Until the first bytes have come in.
        return startDownload(ui, false)
            && QTest::qWaitFor([&] { return ui.model().busyModelID() && ui.model().downloadedBytes() > 0; });
    });
    shots.add(QStringLiteral("setup-failed"), [startDownload](UiFixture &ui) {
        return startDownload(ui, true) && QTest::qWaitFor([&] {
            auto *status = ui.find<QLabel>(QStringLiteral("setupStatus"));
            return status && status->isVisible() && !status->text().isEmpty();
        }, 20000);
    });

    // The lock sheets, each once as it opens and once with its note.
    shots.add(QStringLiteral("lock-set-up"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        return openLockSheet(ui, LockSheet::setUp(ids.work));
    });
    shots.add(QStringLiteral("lock-set-up-mismatch"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        return openLockSheet(ui, LockSheet::setUp(ids.work)) && typeInto(QStringLiteral("newPasswordField"), sheetPassword)
            && typeInto(QStringLiteral("confirmationField"), sheetPassword.left(8));
    });
    shots.add(QStringLiteral("lock-recovery-key"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        const QString key = lockWork(ui, ids);
        return !key.isEmpty() && openLockSheet(ui, LockSheet::showRecoveryKey(key));
    });
    const auto unlockStates = [&shots](const QString &name, const std::function<UnlockPurpose(const SampleStore &)> &purpose) {
        shots.add(name, [purpose](UiFixture &ui) {
            const SampleStore ids = showSample(ui);
            lockWork(ui, ids);
            return openLockSheet(ui, LockSheet::unlock(purpose(ids)));
        });
        shots.add(name + QStringLiteral("-wrong"), [purpose](UiFixture &ui) {
            const SampleStore ids = showSample(ui);
            lockWork(ui, ids);
            return openLockSheet(ui, LockSheet::unlock(purpose(ids))) && typeInto(QStringLiteral("passwordField"), QStringLiteral("harbor-lights"))
                && clickForNote(QStringLiteral("unlockButton"), QStringLiteral("wrongPasswordNote"));
        });
    };
    unlockStates(QStringLiteral("lock-unlock-open"), [](const SampleStore &ids) { return UnlockPurpose::open(ids.work); });
    unlockStates(QStringLiteral("lock-unlock-lock"), [](const SampleStore &ids) { return UnlockPurpose::lock(ids.holiday); });
    unlockStates(QStringLiteral("lock-unlock-fingerprint"), [](const SampleStore &) { return UnlockPurpose::touchID(); });
    shots.add(QStringLiteral("lock-reset"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        lockWork(ui, ids);
        return openLockSheet(ui, LockSheet::resetPassword(UnlockPurpose::open(ids.work)));
    });
    shots.add(QStringLiteral("lock-reset-wrong"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        lockWork(ui, ids);
        return openLockSheet(ui, LockSheet::resetPassword(UnlockPurpose::open(ids.work)))
            && typeInto(QStringLiteral("recoveryKeyField"), QStringLiteral("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"))
            && typeInto(QStringLiteral("newPasswordField"), QStringLiteral("sea-breeze"))
            && typeInto(QStringLiteral("confirmationField"), QStringLiteral("sea-breeze"))
            && clickForNote(QStringLiteral("resetPasswordButton"), QStringLiteral("wrongRecoveryKeyNote"));
    });
    shots.add(QStringLiteral("lock-change"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        lockWork(ui, ids);
        return openLockSheet(ui, LockSheet::changePassword());
    });
    shots.add(QStringLiteral("lock-change-wrong"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        lockWork(ui, ids);
        return openLockSheet(ui, LockSheet::changePassword()) && typeInto(QStringLiteral("currentPasswordField"), QStringLiteral("harbor-lights"))
            && typeInto(QStringLiteral("newPasswordField"), QStringLiteral("sea-breeze"))
            && typeInto(QStringLiteral("confirmationField"), QStringLiteral("sea-breeze"))
            && clickForNote(QStringLiteral("changePasswordButton"), QStringLiteral("wrongPasswordNote"));
    });
}

// ---- The settings panel: the models section, the folder card's script states, the chat card ----

// The panel for `sheet`, up, with the widget named `shown` scrolled into view (none: the top);
// false when it did not come up, the widget is missing, or `text` (when given) is on no visible
// label, button or text field of the card.
bool showSettingsCard(UiFixture &ui, const SettingsSheet &sheet, const QString &shown, const QString &text)
{
    ui.state().setSettingsSheet(sheet);
    auto *overlay = ui.find<SettingsOverlay>(QStringLiteral("settingsOverlay"));
    if (!overlay || !QTest::qWaitFor([&] { return overlay->isVisible() && overlay->sheetView(); }))
        return false;
    settle(200);
    QWidget *card = overlay->sheetView();
    auto *scroll = card->findChild<QScrollArea *>(QStringLiteral("settingsScroll"));
    if (!scroll)
        return false;
    if (!shown.isEmpty()) {
        QWidget *target = scroll->widget()->findChild<QWidget *>(shown);
        if (!target)
            return false;
        scroll->ensureWidgetVisible(target, 0, 24);
    }
    if (text.isEmpty())
        return true;
    return QTest::qWaitFor([&] {
        const auto seen = [&](QWidget *widget, const QString &value) {
            if (!widget->isVisibleTo(card) || !value.contains(text))
                return false;
            // On screen: inside the scroll area's viewport or in the header.
            const QRect area = QRect(card->mapFromGlobal(widget->mapToGlobal(QPoint())), widget->size());
            const QRect viewport = QRect(card->mapFromGlobal(scroll->viewport()->mapToGlobal(QPoint())), scroll->viewport()->size());
            return !scroll->isAncestorOf(widget) || viewport.intersects(area);
        };
        for (QLabel *label : card->findChildren<QLabel *>())
            if (seen(label, label->text()))
                return true;
        for (QAbstractButton *button : card->findChildren<QAbstractButton *>())
            if (seen(button, button->text()))
                return true;
        for (QPlainTextEdit *editor : card->findChildren<QPlainTextEdit *>())
            if (seen(editor, editor->toPlainText()))
                return true;
        return false;
    }, 3000);
}

// The sample store with Work's own script "Helper" (so Drafts inherits it) and the library file
// "Helper.tolvane" holding `library` ("": no such file).
SampleStore showScriptedSample(UiFixture &ui, const QString &library = {})
{
    const SampleStore ids = prepareSampleStore(ui);
    ui.prepare([&](Database &db) {
        db.setNodeCartridge({.nodeID = ids.work, .source = UiFixture::validScript(), .name = QStringLiteral("Helper")});
    });
    ui.showWindow();
    if (!library.isEmpty()) {
        QFile file(ui.model().cartridgeLibrary().directory() + QStringLiteral("/Helper.tolvane"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(library.toUtf8());
    }
    return ids;
}

void addSettingsPanelStates(Shots &shots)
{
    shots.add(QStringLiteral("settings-models"), [](UiFixture &ui) {
        showSample(ui);
        return showSettingsCard(ui, SettingsSheet::global(), QStringLiteral("downloadedModels"), QStringLiteral("Add model"));
    });
    // The served chat model installed, its projector's download held after its first bytes; the
    // server lives as long as the shots, past the picture.
    auto served = std::make_shared<std::vector<std::shared_ptr<ServedCatalogue>>>();
    shots.add(QStringLiteral("settings-models-downloading"), [served](UiFixture &ui) {
        FileServer::Route held;
        held.body = QByteArray(1000, 'v');
        held.contentLength = 120000;
        held.sendOnly = 1000;
        held.hangUp = false;
        auto catalogue = std::make_shared<ServedCatalogue>(QHash<QString, FileServer::Route>{{QStringLiteral("qwen-0.8b-vision"), held}});
        served->push_back(catalogue);
        serveHeldDownloads(ui, catalogue);
        ui.state().setSkippedSetup(true);
        ui.showWindow();
        for (const ModelSpec &spec : catalogue->catalogue) {
            if (spec.id == QStringLiteral("qwen-0.8b-vision"))
                ui.model().install({spec});
        }
        return ui.model().busyModelID()
            && showSettingsCard(ui, SettingsSheet::global(), QStringLiteral("downloadedModels"), QStringLiteral("Small chat"))
            && QTest::qWaitFor([&] {
                   auto *progress = ui.find(QStringLiteral("modelsSection"))->findChild<DownloadProgressView *>();
                   return progress && progress->isVisible();
               });
    });
    shots.add(QStringLiteral("settings-folder-no-script"), [](UiFixture &ui) {
        const SampleStore ids = showScriptedSample(ui);
        return showSettingsCard(ui, SettingsSheet::folder(ids.holiday), QStringLiteral("scriptSection"), QStringLiteral("Add Script"));
    });
    shots.add(QStringLiteral("settings-folder-inherited"), [](UiFixture &ui) {
        const SampleStore ids = showScriptedSample(ui);
        return showSettingsCard(ui, SettingsSheet::folder(ids.drafts), QStringLiteral("scriptSection"), QStringLiteral("From Work"));
    });
    shots.add(QStringLiteral("settings-folder-own"), [](UiFixture &ui) {
        const SampleStore ids = showScriptedSample(ui);
        return showSettingsCard(ui, SettingsSheet::folder(ids.work), QStringLiteral("scriptSection"), QStringLiteral("Remove"));
    });
    shots.add(QStringLiteral("settings-folder-update"), [](UiFixture &ui) {
        const SampleStore ids = showScriptedSample(ui, UiFixture::validScript() + QStringLiteral("// a newer copy\n"));
        return showSettingsCard(ui, SettingsSheet::folder(ids.work), QStringLiteral("scriptSection"), QStringLiteral("Update from Library"));
    });
    shots.add(QStringLiteral("settings-folder-top"), [](UiFixture &ui) {
        const SampleStore ids = showScriptedSample(ui);
        return showSettingsCard(ui, SettingsSheet::folder(ids.work), QString(), QStringLiteral("Applies to Work and everything inside it."));
    });
    shots.add(QStringLiteral("settings-chat-top"), [](UiFixture &ui) {
        const SampleStore ids = showSample(ui);
        return showSettingsCard(ui, SettingsSheet::chat(ids.inboxChat), QString(), QStringLiteral("Applies only to Recipe ideas."));
    });
    // The chat's own script, its source shown and the prompt it builds previewed by the real runner.
    shots.add(QStringLiteral("settings-chat-source-preview"), [](UiFixture &ui) {
        const SampleStore ids = prepareSampleStore(ui);
        ui.prepare([&](Database &db) {
            db.setChatFields(ids.inboxChat, {{Database::Column::cartridgeSource, UiFixture::validScript(QStringLiteral("Kitchen helper"))},
                                             {Database::Column::cartridgeName, QStringLiteral("Kitchen helper")}});
        });
        ui.showWindow();
        ui.model().selectChat(ids.inboxChat);
        ui.state().setShowChatCartridgeSource(true);
        if (!showSettingsCard(ui, SettingsSheet::chat(ids.inboxChat), QStringLiteral("scriptSection"), QStringLiteral("Hide")))
            return false;
        auto *preview = ui.find<QPushButton>(QStringLiteral("previewButton"));
        if (!preview)
            return false;
        preview->click();
        if (!QTest::qWaitFor([&] { return !ui.model().cartridgePreview().isEmpty(); }, 10000))
            return false;
        return showSettingsCard(ui, SettingsSheet::chat(ids.inboxChat), QStringLiteral("cartridgePreviewText"), QStringLiteral("You are "));
    });
}

// ---- The scripts pane: empty, a clean and a failing check, an unreadable file, a rename, the
// New script dialog and the More actions menu ----

// Replaces the library's files by `files` (file name, bytes), shows the window on the sample
// store and opens the scripts pane; the first file is selected.
bool showScriptsPane(UiFixture &ui, const QList<std::pair<QString, QByteArray>> &files)
{
    prepareSampleStore(ui);
    QDir library(ui.model().cartridgeLibrary().directory());
    for (const QString &name : library.entryList(QDir::Files))
        library.remove(name);
    for (const auto &[name, bytes] : files) {
        QFile file(library.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return false;
    }
    ui.showWindow();
    ui.state().setPane(Pane::cartridges);
    return ui.model().cartridges().size() == files.size();
}

QList<std::pair<QString, QByteArray>> sampleScripts(const QByteArray &first)
{
    return {{QStringLiteral("Kitchen helper.tolvane"), first},
            {QStringLiteral("Reviewer.tolvane"), UiFixture::validScript(QStringLiteral("Reviewer")).toUtf8()},
            {QStringLiteral("Travel planner.tolvane"), UiFixture::validScript(QStringLiteral("Travel planner")).toUtf8()}};
}

// Waits for the delayed check of the selected script to show its line.
bool checkShown(UiFixture &ui)
{
    return QTest::qWaitFor([&] { return ui.state().cartridgeProblem().has_value(); }, 15000)
           && QTest::qWaitFor([&] { return ui.find(QStringLiteral("cartridgeCheckLine"))->isVisible(); });
}

void addScriptsPaneStates(Shots &shots)
{
    const QByteArray kitchen = QStringLiteral(
        "// Suggests a recipe from what is in the cupboard.\n"
        "module.exports = {\n"
        "  name: \"Kitchen helper\",\n"
        "  prompt: ({ agent }) =>\n"
        "    `You are ${agent.name}, a patient cook. Suggest one recipe at a time.`,\n"
        "};\n").toUtf8();
    shots.add(QStringLiteral("scripts-empty"), [](UiFixture &ui) {
        return showScriptsPane(ui, {}) && ui.find(QStringLiteral("cartridgeLibraryEmpty"))->isVisible();
    });
    shots.add(QStringLiteral("scripts-no-problems"), [kitchen](UiFixture &ui) {
        return showScriptsPane(ui, sampleScripts(kitchen)) && checkShown(ui)
               && ui.state().cartridgeProblem()->isEmpty();
    });
    shots.add(QStringLiteral("scripts-failing-check"), [](UiFixture &ui) {
        const QByteArray failing = "module.exports = {\n  name: \"Kitchen helper\",\n"
                                   "  prompt: ({ agent }) => agent.pantry.shelves[0],\n};\n";
        return showScriptsPane(ui, sampleScripts(failing)) && checkShown(ui)
               && !ui.state().cartridgeProblem()->isEmpty();
    });
    shots.add(QStringLiteral("scripts-unreadable"), [](UiFixture &ui) {
        return showScriptsPane(ui, sampleScripts(QByteArray("// caf\xe9 au lait\n")))
            && ui.find(QStringLiteral("cartridgeUnreadable"))->isVisible();
    });
    shots.add(QStringLiteral("scripts-rename"), [kitchen](UiFixture &ui) {
        if (!showScriptsPane(ui, sampleScripts(kitchen)))
            return false;
        const QString path = ui.model().cartridgeLibrary().directory() + QStringLiteral("/Reviewer.tolvane");
        ui.state().beginRename(RenameTarget::script(QUrl::fromLocalFile(path)), QStringLiteral("Reviewer"));
        auto *list = ui.find<CartridgeListView>(QStringLiteral("cartridgeList"));
        ui.window().activateWindow();
        if (!QTest::qWaitFor([&] { return list->renameField() != nullptr; }))
            return false;
        list->renameField()->setFocus();
        list->renameField()->selectAll();
        QTest::keyClicks(list->renameField(), QStringLiteral("Careful revi"));
        return true;
    });
    shots.add(QStringLiteral("scripts-new-script"), [kitchen](UiFixture &ui) {
        if (!showScriptsPane(ui, sampleScripts(kitchen)))
            return false;
        ui.find<QPushButton>(QStringLiteral("newCartridge"))->click();
        return QTest::qWaitFor([] { return UiFixture::visibleTopLevel(QStringLiteral("newCartridgeDialog")) != nullptr; });
    });
    shots.add(QStringLiteral("scripts-more-actions"), [kitchen](UiFixture &ui) {
        if (!showScriptsPane(ui, sampleScripts(kitchen)) || !checkShown(ui))
            return false;
        // The button's own popup runs a nested event loop, so its menu is opened directly, under
        // the button and ending at its right edge: at the button's left edge, where the button
        // puts it, most of it would lie past the 1,100-px window and out of the picture.
        auto *button = ui.find<QToolButton>(QStringLiteral("cartridgeMoreActions"));
        QMenu *menu = button->menu();
        const QPoint below = button->mapToGlobal(QPoint(button->width(), button->height()));
        menu->popup(below);
        if (!QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }))
            return false;
        menu->move(below.x() - menu->width(), below.y()); // its width is known once it is filled
        return true;
    });
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        std::fprintf(stderr, "warning: running on the \"%s\" platform; menus and dialogs may be missing from the pictures\n",
                     qPrintable(QGuiApplication::platformName()));
    // A bare X server draws no frames: alerts and dialogs would stand on the window as plain
    // rectangles. A window manager frames them as on a desktop (where one already runs, this one
    // finds it and ends).
    QProcess windowManager;
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !openbox.isEmpty()) {
        windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        windowManager.setStandardOutputFile(QProcess::nullDevice());
        windowManager.start(openbox, {QStringLiteral("--sm-disable")});
        QTest::qWait(1000);
    } else {
        std::fprintf(stderr, "warning: no window manager (Debian package openbox): alerts and dialogs have no frame\n");
    }

    Shots shots;
    addWindowStates(shots);
    addChatStates(shots);
    addSidebarStates(shots);
    addSettingsAndLockStates(shots);
    addSettingsPanelStates(shots);
    addScriptsPaneStates(shots);

    QStringList wanted = QCoreApplication::arguments().mid(1);
    const bool light = !wanted.removeAll(QStringLiteral("--dark"));
    const bool dark = !wanted.removeAll(QStringLiteral("--light"));
    const QStringList named = wanted;
    const QString buildFolder = qEnvironmentVariable("TOLVANE_BUILD_DIR", QDir::currentPath());
    QDir folder(buildFolder + QStringLiteral("/screenshots"));
    if (!folder.mkpath(QStringLiteral("dark"))) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(folder.path()));
        return 1;
    }
    const QPalette desktop = QApplication::palette();
    int failures = 0;
    int taken = 0;
    for (const bool inDark : {false, true}) {
        if (inDark ? !dark : !light)
            continue;
        QApplication::setPalette(inDark ? darkPalette() : desktop);
        const QDir into(inDark ? folder.filePath(QStringLiteral("dark")) : folder.path());
        for (const Shot &shot : shots.all()) {
            if (!named.isEmpty() && !named.contains(shot.name))
                continue;
            // Tested against the names as given: the list empties as they are found.
            wanted.removeAll(shot.name);
            ++taken;
            if (!take(shot, into)) {
                std::fprintf(stderr, "%s failed%s\n", qPrintable(shot.name), inDark ? " (dark)" : "");
                ++failures;
            }
        }
    }
    for (const QString &unknown : std::as_const(wanted)) {
        std::fprintf(stderr, "no state named %s\n", qPrintable(unknown));
        ++failures;
    }
    std::printf("%d screenshots in %s\n", taken - failures, qPrintable(QDir::cleanPath(folder.absolutePath())));
    windowManager.terminate();
    windowManager.waitForFinished(5000);
    return failures == 0 ? 0 : 1;
}
