#pragma once

#include "ui/main/view_state.h"

#include <QWidget>

class ContentView;

// The settings panel for one scope (global, a folder or a chat): the card the overlay shows.
class SettingsSheetView : public QWidget {
    Q_OBJECT

public:
    SettingsSheetView(ContentView &view, const SettingsSheet &sheet, QWidget *parent = nullptr);

    const SettingsSheet &sheet() const { return m_sheet; }

private:
    ContentView &m_view;
    SettingsSheet m_sheet;
};
