#pragma once

#include <QWidget>

class ContentView;

// The chat pane: the title bar, the messages with the live reply, and the composer.
class ChatView : public QWidget {
    Q_OBJECT

public:
    explicit ChatView(ContentView &view, QWidget *parent = nullptr);

private:
    ContentView &m_view;
};
