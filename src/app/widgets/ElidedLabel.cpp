/*
 * Keeps the full text apart from the shortened text that QLabel shows. A new text, a resize or a
 * font change runs `elide` again, always from the full text, so a widened label regains what it
 * had lost.
 */
#include "app/widgets/ElidedLabel.h"

#include <QEvent>

namespace pontavo {

ElidedLabel::ElidedLabel(QString text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent), m_fullText(std::move(text)), m_mode(mode) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    elide();
}

void ElidedLabel::setFullText(QString text) {
    if (text == m_fullText) return;
    m_fullText = std::move(text);
    // The size hint is measured from `m_fullText`, so the layout is told after the assignment.
    updateGeometry();
    elide();
}

QSize ElidedLabel::minimumSizeHint() const { return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, QLabel::minimumSizeHint().height()}; }

QSize ElidedLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(m_fullText) + 2, QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) elide();
}

void ElidedLabel::elide() {
    const int width = contentsRect().width();
    // Before there is any width, the full text is set.
    setText(width > 0 ? fontMetrics().elidedText(m_fullText, m_mode, width) : m_fullText);
}

} // namespace pontavo
