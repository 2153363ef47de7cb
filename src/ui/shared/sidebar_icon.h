#pragma once

#include <QString>

#include <functional>

class QToolButton;
class QWidget;

// A small flat icon button of the sidebar and the pane headers: the symbol in the secondary
// colour, `help` as its tool tip and accessible name, `action` on a click.
QToolButton *sidebarIcon(const QString &symbol, const QString &help, std::function<void()> action,
                         QWidget *parent = nullptr);
