#pragma once

class QWidget;

// The header of a detail pane: `content` (the caller lays it out) 44 px high with 16 px on either
// side, then a divider. Takes ownership of `content`.
QWidget *paneHeader(QWidget *content, QWidget *parent = nullptr);
