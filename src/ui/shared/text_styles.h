#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

// The text styles and colours of the window in one place. Sizes scale from the desktop's body
// font by the ratio of the named style to a 13-point body, so the user's font setting applies.

enum class TextStyle { body, headline, callout, subheadline, caption, title3, title2, largeTitle };

// The font of a style (headline is the body size in bold; the others in the regular weight).
QFont textFont(TextStyle style);
// The body font's family at `points` of a 13-point body, scaled the same way.
QFont scaledFont(qreal points);
// The fixed-pitch system font at `points` of a 13-point body.
QFont monospacedFont(qreal points);

// The hierarchical shades of the text colour: primary, then secondary, tertiary and quaternary
// at falling opacity (labels, placeholders and separators, outlines).
enum class Shade { primary, secondary, tertiary, quaternary };
QColor shadeColor(Shade shade, const QPalette &palette = {});
// The accent colour (selection highlights, the user's own messages, the Send button).
QColor accentColor(const QPalette &palette = {});
// The system red for errors and destructive actions.
QColor errorColor();
// "Regular material": the window colour, nearly opaque.
QColor materialColor(const QPalette &palette = {});
// A colour with its alpha set to `opacity` (0..1).
QColor withOpacity(QColor color, qreal opacity);
