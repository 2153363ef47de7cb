#pragma once

#include <QWidget>

class ContentView;

// The floating status banner at the bottom of the detail column.
class StatusBanner : public QWidget {
    Q_OBJECT

public:
    explicit StatusBanner(ContentView &view, QWidget *parent = nullptr);

private:
    ContentView &m_view;
};
