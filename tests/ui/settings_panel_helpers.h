#pragma once

// What the settings panel tests share: opening a panel and reading its menus.

#include "ui/ui_fixture.h"

#include "ui/main/settings_overlay.h"
#include "ui/panels/settings_sheet_view.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

// Shows the window (when it is not yet) and opens the panel for the scope; returns the panel's
// content once it is up.
inline SettingsSheetView *openPanel(UiFixture &ui, const SettingsSheet &sheet)
{
    if (!ui.window().isVisible())
        ui.showWindow();
    ui.state().setSettingsSheet(sheet);
    auto *overlay = ui.find<SettingsOverlay>(QStringLiteral("settingsOverlay"));
    if (!overlay)
        return nullptr;
    // The caller checks what it gets: a view not shown in time is handed back as it is.
    (void)QTest::qWaitFor([&] { return overlay->sheetView() && overlay->sheetView()->isVisible(); }, 20000);
    return overlay->sheetView();
}

// The titles of a menu's entries, separators as "-" and sections as "[title]".
inline QStringList entryTitles(const QMenu *menu)
{
    QStringList titles;
    if (!menu)
        return titles;
    for (const QAction *action : menu->actions()) {
        if (action->isSeparator())
            titles.append(action->text().isEmpty() ? QStringLiteral("-") : QLatin1Char('[') + action->text() + QLatin1Char(']'));
        else
            titles.append(action->text());
    }
    return titles;
}

// The menu entry (not a separator) with this title, or null.
inline QAction *entryTitled(const QMenu *menu, const QString &title)
{
    if (!menu)
        return nullptr;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator() && action->text() == title)
            return action;
    }
    return nullptr;
}

// Triggers the menu entry with this title; false when there is none.
inline bool triggerEntry(const QMenu *menu, const QString &title)
{
    QAction *action = entryTitled(menu, title);
    if (!action)
        return false;
    action->trigger();
    return true;
}

// The visible widget of type T with this object name inside `root`, or null.
template <typename T = QWidget>
T *visibleChild(QWidget *root, const QString &objectName)
{
    if (!root)
        return nullptr;
    for (T *child : root->findChildren<T *>(objectName)) {
        if (child->isVisibleTo(root))
            return child;
    }
    return nullptr;
}

// Clicks a widget of the panel's form the way a person would: scrolled into view first.
// `position` null: the widget's centre.
inline void clickInPanel(SettingsSheetView *panel, QWidget *widget, QPoint position = {})
{
    if (auto *scroll = panel->findChild<QScrollArea *>(QStringLiteral("settingsScroll")))
        scroll->ensureWidgetVisible(widget);
    QTest::mouseClick(widget, Qt::LeftButton, {}, position);
}

// Waits until the widget with this object name shows in the panel (rows built anew show once the
// event loop has turned).
template <typename T = QWidget>
T *waitForChild(QWidget *root, const QString &objectName, int ms = 2000)
{
    T *found = nullptr;
    (void)QTest::qWaitFor([&] { return (found = visibleChild<T>(root, objectName)) != nullptr; }, ms);
    return found;
}

// Clicks the widget's point (its centre when null) through its window, as the window system
// delivers a click: hit-tested, through the window's own event handling, so a handler that frees
// its widget or its window is caught.
inline void clickThroughWindow(QWidget *widget, QPoint position = {})
{
    QPointer<QWidget> top = widget->window();
    const QPoint at = widget->mapTo(top, position.isNull() ? widget->rect().center() : position);
    QTest::mousePress(top->windowHandle(), Qt::LeftButton, {}, at);
    if (top)
        QTest::mouseRelease(top->windowHandle(), Qt::LeftButton, {}, at);
}

// Opens the button's menu with a press, as a person does, and once the menu is on screen clicks
// the entry with this title on the entry's own rectangle, both through their windows (so the
// menu's own release handler runs, unlike QAction::trigger()). False when the menu or the entry
// never showed.
inline bool clickMenuEntry(QAbstractButton *button, const QString &title)
{
    QPointer<QMenu> menu = button ? button->findChild<QMenu *>() : nullptr;
    if (!menu)
        return false;
    bool clicked = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!menu || !menu->isVisible() || !menu->windowHandle() || !menu->windowHandle()->isExposed())
            return;
        poll.stop();
        QAction *action = entryTitled(menu, title);
        if (!action) {
            menu->close();
            return;
        }
        const QPoint centre = menu->actionGeometry(action).center();
        QWindow *window = menu->windowHandle();
        QTest::mouseMove(window, centre);
        QTest::mousePress(window, Qt::LeftButton, {}, centre);
        QTest::mouseRelease(window, Qt::LeftButton, {}, centre);
        clicked = true;
    });
    poll.start();
    // The press opens the menu and returns once it has closed.
    clickThroughWindow(button);
    return clicked;
}

// Tells whether a widget was destroyed while one of its own handlers of an event type ran (the
// sanitizers cannot see the freed memory the handler touches next: that code is in Qt's
// libraries). It delivers each such event itself, so it knows when the handler returns.
class DestroyedInOwnHandler : public QObject {
public:
    DestroyedInOwnHandler(QObject *watched, QEvent::Type type) : m_type(type)
    {
        watched->installEventFilter(this);
        connect(watched, &QObject::destroyed, this, [this] { m_caught = m_caught || m_inside; });
    }
    bool caught() const { return m_caught; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != m_type || m_inside)
            return false;
        m_inside = true;
        QCoreApplication::sendEvent(watched, event);
        m_inside = false;
        return true;
    }

private:
    QEvent::Type m_type;
    bool m_inside = false;
    bool m_caught = false;
};
