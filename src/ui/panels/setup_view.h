#pragma once

#include <QWidget>

class ContentView;

// The first-run set-up: the models to download, or skip.
class SetupView : public QWidget {
    Q_OBJECT

public:
    explicit SetupView(ContentView &view, QWidget *parent = nullptr);

private:
    ContentView &m_view;
};
