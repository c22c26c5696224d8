#include "platform/desktop/TrayIcon.h"

#include <QSystemTrayIcon>
#include <QTimer>

namespace pontavo {

TrayIcon::~TrayIcon() = default;

SystemTrayIcon::SystemTrayIcon(QObject* parent) : TrayIcon(parent), m_icon(std::make_unique<QSystemTrayIcon>()) {
    connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) emit clicked();
    });
    // A tray can come and go with the desktop's panel, so this keeps looking for the whole run.
    m_check = new QTimer(this);
    m_check->setInterval(5000);
    connect(m_check, &QTimer::timeout, this, &SystemTrayIcon::checkAvailability);
    m_check->start();
    checkAvailability();
}

SystemTrayIcon::~SystemTrayIcon() = default;

void SystemTrayIcon::checkAvailability() {
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (available == m_available) return;
    m_available = available;
    // Shown once it has an icon: a tray shows nothing for an icon without one.
    m_icon->setVisible(available && !m_icon->icon().isNull());
    emit availableChanged(available);
}

void SystemTrayIcon::setIcon(const QIcon& icon) {
    m_icon->setIcon(icon);
    if (m_available && !m_icon->isVisible()) m_icon->setVisible(true);
}

void SystemTrayIcon::setToolTip(const QString& text) { m_icon->setToolTip(text); }

void SystemTrayIcon::setContextMenu(QMenu* menu) { m_icon->setContextMenu(menu); }

std::optional<QRect> SystemTrayIcon::geometry() const {
    const QRect rect = m_icon->geometry();
    if (rect.isEmpty()) return std::nullopt;
    return rect;
}

} // namespace pontavo
