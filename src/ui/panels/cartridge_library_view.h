#pragma once

#include <QWidget>

class ContentView;

// The scripts pane: the script library with its file actions and the editor.
class CartridgeLibraryView : public QWidget {
    Q_OBJECT

public:
    explicit CartridgeLibraryView(ContentView &view, QWidget *parent = nullptr);

private:
    ContentView &m_view;
};
