#pragma once

#include <QProxyStyle>

// The desktop's own style with the window's few adjustments: push buttons keep 12 px between
// their text and their border, a button with a menu keeps its arrow clear of the text, and a
// check box's frame stands out from a dark background.
class WindowStyle : public QProxyStyle {
    Q_OBJECT

public:
    // Wraps the style named `key` (the application's current one when empty).
    explicit WindowStyle(const QString &key = {});

    // Puts the window's style on the application, once.
    static void install();

    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override;
};
