#pragma once

#include <QWidget>

class ContentView;

// The "Models" and "Downloaded models" sections of the global settings.
class ModelsSection : public QWidget {
    Q_OBJECT

public:
    explicit ModelsSection(ContentView &view, QWidget *parent = nullptr);

private:
    ContentView &m_view;
};
