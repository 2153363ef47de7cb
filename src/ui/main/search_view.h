#pragma once

#include <QWidget>

class ContentView;

// The search pane: the search field with its scope, and the hits.
class SearchView : public QWidget {
    Q_OBJECT

public:
    explicit SearchView(ContentView &view, QWidget *parent = nullptr);

private:
    ContentView &m_view;
};
