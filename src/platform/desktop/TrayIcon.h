#pragma once

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>

#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace pontavo {

// The host's icon in the desktop's status area (the tray). A desktop may have no tray, or get
// one later: `isAvailable` says whether the icon can be shown now, and `availableChanged`
// tells when that changes. Main thread only.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~TrayIcon() override;

    virtual bool isAvailable() const = 0;
    virtual void setIcon(const QIcon& icon) = 0;
    virtual void setToolTip(const QString& text) = 0;
    // Shown on a secondary click; the caller keeps the menu alive.
    virtual void setContextMenu(QMenu* menu) = 0;
    // Where the icon sits on the screen, when the tray says so (trays over D-Bus do not).
    virtual std::optional<QRect> geometry() const = 0;

signals:
    // A primary click on the icon.
    void clicked();
    void availableChanged(bool available);
};

// The toolkit's tray icon. Shown while a tray exists; without one it checks every few
// seconds whether a tray has appeared.
class SystemTrayIcon : public TrayIcon {
    Q_OBJECT

public:
    explicit SystemTrayIcon(QObject* parent = nullptr);
    ~SystemTrayIcon() override;

    bool isAvailable() const override { return m_available; }
    void setIcon(const QIcon& icon) override;
    void setToolTip(const QString& text) override;
    void setContextMenu(QMenu* menu) override;
    std::optional<QRect> geometry() const override;

private:
    void checkAvailability();

    std::unique_ptr<QSystemTrayIcon> m_icon;
    QTimer* m_check = nullptr;
    bool m_available = false;
};

} // namespace pontavo
