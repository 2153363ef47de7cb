#pragma once

#include <QColor>
#include <QPalette>

// The highlight colours of list rows (sidebar, scripts list).
namespace Layout {
// A selected row: the accent at 18 %.
QColor rowHighlight(const QPalette &palette = {});
// The row that is open but not selected: the text colour at 7 %.
QColor openRowHighlight(const QPalette &palette = {});
} // namespace Layout
