#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QPalette;
class QWidget;

namespace pontavo {

// The text styles the panel and the window use, derived from the widget's own font.
enum class TextStyle { body, headline, subheadline, caption, captionSemibold };

QFont styledFont(const QFont& base, TextStyle style);
// The dimmer colour of secondary texts.
QColor secondaryColor(const QPalette& palette);
inline const QColor kWarningRed(0xd3, 0x2f, 0x2f);
inline const QColor kWaitingOrange(0xf5, 0x8a, 0x07);

enum class TextColor { primary, secondary, red };

// A plain-text label in a style and colour; `wraps` lets it take as many lines as it needs.
QLabel* styledLabel(const QString& text, TextStyle style, TextColor color, QWidget* parent, bool wraps = false);
void setTextColor(QWidget* widget, TextColor color);

} // namespace pontavo
