/*
 * Draws a ring of fading spokes and advances it by a timer. The show and hide events start and
 * stop that timer, each tick moves `m_step` and requests a repaint, and painting derives every
 * spoke's opacity from `m_step`.
 */
#include "app/widgets/Spinner.h"

#include <QPainter>
#include <QTimer>

namespace pontavo {

namespace {
constexpr int kSpokes = 8;
}

Spinner::Spinner(QWidget* parent, int size) : QWidget(parent), m_size(size) {
    setFixedSize(size, size);
    m_timer = new QTimer(this);
    m_timer->setInterval(100);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // Eight steps of 100 ms make one turn in 0.8 seconds.
        m_step = (m_step + 1) % kSpokes;
        update();
    });
}

bool Spinner::isSpinning() const { return m_timer->isActive(); }

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_timer->start();
}

void Spinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_timer->stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const qreal radius = qMin(width(), height()) / 2.0;
    QColor ink = palette().color(QPalette::WindowText);
    for (int i = 0; i < kSpokes; ++i) {
        // Steps since this spoke led; adding kSpokes keeps the remainder from going negative. At
        // step 0, spoke 0 has age 0 and full opacity, spoke 7 has age 1 and 0.9, and spoke 1 has
        // age 7 and 0.3.
        const int age = (m_step - i + kSpokes) % kSpokes;
        ink.setAlphaF(1.0 - age * 0.1);
        painter.setPen(QPen(ink, qMax(1.5, radius / 4), Qt::SolidLine, Qt::RoundCap));
        painter.save();
        painter.rotate(360.0 * i / kSpokes);
        painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
        painter.restore();
    }
}

} // namespace pontavo
