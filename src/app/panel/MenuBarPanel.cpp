#include "app/panel/MenuBarPanel.h"

#include "app/panel/MenuBarContent.h"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace pontavo {

namespace {
constexpr int kGap = 4;       // between the icon or cursor and the panel
constexpr int kInset = 8;     // from the screen's edge when nothing says where the icon is
constexpr int kClickWindowMs = 300;
} // namespace

MenuBarPanel::MenuBarPanel(MenuBarContent* content) : m_content(content) {
    setWindowTitle(QStringLiteral("Pontavo"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSizeConstraint(QLayout::SetFixedSize);
    content->setParent(this);
    stack->addWidget(content);
    setWindowFlags(Qt::Window);
}

void MenuBarPanel::setTrayMode(bool trayMode) {
    if (trayMode == m_trayMode) return;
    m_trayMode = trayMode;
    const bool wasVisible = isVisible();
    setWindowFlags(trayMode ? Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint : Qt::Window);
    // Beside a tray the panel waits for a click; without one it is the host's only window.
    if (wasVisible && !trayMode) show();
}

QPoint MenuBarPanel::placement(QSize panel, std::optional<QRect> icon, std::optional<QPoint> cursor, QRect available) {
    QPoint origin;
    const auto below = [&](int top, int bottom, int anchorY) {
        return anchorY < available.center().y() ? bottom + kGap : top - kGap - panel.height();
    };
    if (icon) {
        origin = QPoint(icon->center().x() - panel.width() / 2, below(icon->top(), icon->bottom(), icon->center().y()));
    } else if (cursor) {
        origin = QPoint(cursor->x() - panel.width() / 2, below(cursor->y(), cursor->y(), cursor->y()));
    } else {
        origin = QPoint(available.right() + 1 - kInset - panel.width(), available.top() + kInset);
    }
    origin.setX(qBound(available.left(), origin.x(), qMax(available.left(), available.right() + 1 - panel.width())));
    origin.setY(qBound(available.top(), origin.y(), qMax(available.top(), available.bottom() + 1 - panel.height())));
    return origin;
}

void MenuBarPanel::showBesideIcon(std::optional<QRect> iconGeometry) {
    adjustSize();
    std::optional<QPoint> cursor = QCursor::pos();
    QScreen* screen = iconGeometry ? QGuiApplication::screenAt(iconGeometry->center()) : nullptr;
    if (!screen) screen = QGuiApplication::screenAt(*cursor);
    // A cursor outside every screen is one the platform does not report.
    if (!screen) cursor.reset();
    if (!screen) screen = QGuiApplication::primaryScreen();
    m_anchor.reset();
    if (screen) {
        m_anchor = Anchor{iconGeometry, cursor, screen->availableGeometry()};
        move(placement(size(), iconGeometry, cursor, m_anchor->area));
    }
    show();
    raise();
    activateWindow();
}

void MenuBarPanel::toggle(std::optional<QRect> iconGeometry) {
    if (isVisible()) {
        hide();
        return;
    }
    if (m_hiddenByFocusLoss.isValid() && m_hiddenByFocusLoss.elapsed() < kClickWindowMs) return;
    showBesideIcon(iconGeometry);
}

bool MenuBarPanel::event(QEvent* event) {
    if (event->type() == QEvent::WindowDeactivate && m_trayMode && isVisible() && !m_content->hasOpenMenuOrDialog()) {
        hide();
        m_hiddenByFocusLoss.start();
    }
    return QWidget::event(event);
}

// Rows come and go while the panel is open: it stays at the icon (a panel above a bottom bar's
// icon grows upwards).
void MenuBarPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_trayMode && m_anchor && isVisible())
        move(placement(event->size(), m_anchor->icon, m_anchor->cursor, m_anchor->area));
}

void MenuBarPanel::keyPressEvent(QKeyEvent* event) {
    // Only the drop-down goes: without a tray the panel is the host's one way back in.
    if (event->key() == Qt::Key_Escape && m_trayMode && !m_content->hasOpenMenuOrDialog()) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace pontavo
