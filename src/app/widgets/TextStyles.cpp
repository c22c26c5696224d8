/*
 * Derives label fonts from the widget's own font and the dimmed text colour from its palette,
 * while the warning red is fixed. styledLabel ties the pieces together: it creates the label,
 * scales its font through styledFont and colours it through setTextColor.
 */
#include "app/widgets/TextStyles.h"

#include <QLabel>
#include <QPalette>

namespace pontavo {

QFont styledFont(const QFont& base, TextStyle style) {
    QFont font = base;
    // pointSizeF is -1 for a font sized in pixels, so 10 points stand in for it; a headline then
    // gets 10.5 and a caption 8.5.
    const qreal size = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
    switch (style) {
    case TextStyle::body: break;
    case TextStyle::headline:
        font.setWeight(QFont::DemiBold);
        font.setPointSizeF(size * 1.05);
        break;
    case TextStyle::subheadline: font.setPointSizeF(size * 0.93); break;
    case TextStyle::caption: font.setPointSizeF(size * 0.85); break;
    case TextStyle::captionSemibold:
        font.setPointSizeF(size * 0.93);
        font.setWeight(QFont::DemiBold);
        break;
    }
    return font;
}

QColor secondaryColor(const QPalette& palette) {
    QColor color = palette.color(QPalette::WindowText);
    // Sets the alpha outright instead of scaling it, so applying the secondary colour twice does
    // not fade the text further.
    color.setAlphaF(0.6);
    return color;
}

void setTextColor(QWidget* widget, TextColor color) {
    QPalette palette = widget->palette();
    switch (color) {
    // Returns before setPalette, so primary leaves the widget's palette exactly as it is.
    case TextColor::primary: return;
    case TextColor::secondary: palette.setColor(QPalette::WindowText, secondaryColor(widget->palette())); break;
    case TextColor::red: palette.setColor(QPalette::WindowText, kWarningRed); break;
    }
    widget->setPalette(palette);
}

QLabel* styledLabel(const QString& text, TextStyle style, TextColor color, QWidget* parent, bool wraps) {
    auto* label = new QLabel(text, parent);
    // QLabel would otherwise guess the format and could render text that looks like markup as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(styledFont(label->font(), style));
    label->setWordWrap(wraps);
    setTextColor(label, color);
    return label;
}

} // namespace pontavo
