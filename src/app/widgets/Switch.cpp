/*
 * Paints a checkable button as a label with a sliding toggle. QAbstractButton holds the text and
 * the checked state and handles input; the code here supplies size, hit area and drawing.
 * `toggleRect` places the toggle for painting, and the label gets the space left of it.
 */
#include "app/widgets/Switch.h"

#include <QPainter>
#include <QStyleOptionFocusRect>

namespace pontavo {

namespace {
constexpr int kToggleWidth = 26;
constexpr int kToggleHeight = 15;
constexpr int kGap = 8;
} // namespace

Switch::Switch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const {
    const QFontMetrics metrics(font());
    const int textWidth = text().isEmpty() ? 0 : metrics.horizontalAdvance(text()) + kGap;
    // The 4 extra pixels leave 2 on each side, matching the inset in `toggleRect`. Without a text
    // the gap is dropped too, giving a width of 30.
    return {textWidth + kToggleWidth + 4, qMax(metrics.height(), kToggleHeight) + 4};
}

QSize Switch::minimumSizeHint() const { return sizeHint(); }

QRect Switch::toggleRect() const {
    return QRect(width() - kToggleWidth - 2, (height() - kToggleHeight) / 2, kToggleWidth, kToggleHeight);
}

// The label and the space between count as well as the toggle itself.
bool Switch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool enabled = isEnabled();

    // The text ends kGap before the toggle, so a label too long for the widget is elided instead
    // of running under it.
    const QRect textRect(0, 0, toggleRect().left() - kGap, height());
    painter.setPen(pal.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));

    const QRectF track = toggleRect();
    QColor fill = isChecked() ? pal.color(QPalette::Highlight) : pal.color(QPalette::Mid);
    if (!enabled) fill.setAlphaF(0.45);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = track.height() - 4;
    // The knob keeps 2 pixels from the track's edge. A track 15 high gives a knob of 11, which
    // starts 2 from the left when off and 13 when on.
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(enabled ? QColor(Qt::white) : QColor(245, 245, 245));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));

    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(pal.color(QPalette::Highlight), 1.5));
        // The radius grows by the same 1.5 as the outline, which keeps the ring parallel to the
        // track's round ends.
        painter.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), track.height() / 2 + 1.5, track.height() / 2 + 1.5);
    }
}

} // namespace pontavo
