#pragma once

#include <QWidget>

class AppModel;

// The progress of the running download: a bar, the status text and "<downloaded> of <total>".
class DownloadProgressView : public QWidget {
    Q_OBJECT

public:
    explicit DownloadProgressView(AppModel &model, QWidget *parent = nullptr);

private:
    AppModel &m_model;
};
