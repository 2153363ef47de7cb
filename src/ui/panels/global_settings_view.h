#pragma once

#include <QWidget>

class ContentView;

// The global settings form: agent name, prompt, response generation, models, locked folders and
// erasing all data.
class GlobalSettingsView : public QWidget {
    Q_OBJECT

public:
    explicit GlobalSettingsView(ContentView &view, QWidget *parent = nullptr);

private:
    ContentView &m_view;
};
