#pragma once

#include <QWidget>

class ContentView;

// The left column: the folder tree with its rows and menus, the navigation rows and the footer.
class SidebarView : public QWidget {
    Q_OBJECT

public:
    explicit SidebarView(ContentView &view, QWidget *parent = nullptr);

private:
    ContentView &m_view;
};
