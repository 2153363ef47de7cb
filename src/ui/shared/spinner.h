#pragma once

#include <QWidget>

// A small busy indicator that animates only while visible.
class Spinner : public QWidget {
    Q_OBJECT

public:
    explicit Spinner(QWidget *parent = nullptr);
};
