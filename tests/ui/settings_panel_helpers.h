#pragma once

// What the settings panel tests share: opening a panel and reading its menus.

#include "ui/ui_fixture.h"

#include "ui/main/settings_overlay.h"
#include "ui/panels/settings_sheet_view.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QTest>
#include <QToolButton>

// Shows the window (when it is not yet) and opens the panel for the scope; returns the panel's
// content once it is up.
inline SettingsSheetView *openPanel(UiFixture &ui, const SettingsSheet &sheet)
{
    if (!ui.window().isVisible())
        ui.showWindow();
    ui.view().setSettingsSheet(sheet);
    auto *overlay = ui.find<SettingsOverlay>(QStringLiteral("settingsOverlay"));
    if (!overlay)
        return nullptr;
    QTest::qWaitFor([&] { return overlay->sheetView() && overlay->sheetView()->isVisible(); }, 2000);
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

// Triggers the menu entry with this title; false when there is none.
inline bool triggerEntry(const QMenu *menu, const QString &title)
{
    if (!menu)
        return false;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator() && action->text() == title) {
            action->trigger();
            return true;
        }
    }
    return false;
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
    QTest::qWaitFor([&] { return (found = visibleChild<T>(root, objectName)) != nullptr; }, ms);
    return found;
}
