/*
 * Builds a flat, fixed-size tool button around a tinted symbol and connects it to the caller's
 * action.
 */
#include "ui/shared/sidebar_icon.h"

#include "ui/shared/plain_text.h"
#include "ui/shared/symbols.h"
#include "ui/shared/text_styles.h"

#include <QToolButton>

QToolButton *sidebarIcon(const QString &symbol, const QString &help, std::function<void()> action, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    // The colour is worked out once, here; a later palette change does not retint the icon.
    button->setIcon(symbolIcon(symbol, shadeColor(Shade::secondary, button->palette())));
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(28, 28);
    button->setToolTip(plainToolTip(help));
    button->setAccessibleName(help);
    // An empty `action` is allowed: the click then does nothing.
    QObject::connect(button, &QToolButton::clicked, button, [action = std::move(action)] {
        if (action)
            action();
    });
    return button;
}
