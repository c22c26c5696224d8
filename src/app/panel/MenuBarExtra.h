#pragma once

#include "cloud/records/ZRConversation.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QIcon;
class QMenu;

namespace pontavo {

class CloudPublisher;
class MenuBarPanel;
class TrayIcon;
class UpdateChecker;

// The host's tray icon with its panel: the icon shows the overall status and, while an update
// is available or installing, a badge; a click toggles the panel, a secondary click offers
// "Fenster öffnen" and "Beenden". Without a tray the panel is an ordinary window, and it
// moves under the icon when a tray appears.
class MenuBarExtra : public QObject {
    Q_OBJECT

public:
    // What the icon shows.
    struct Label {
        QString status; // the status symbol's name
        bool badge = false;
        friend bool operator==(const Label&, const Label&) = default;
    };

    MenuBarExtra(TrayIcon& tray, CloudPublisher& publisher, UpdateChecker& updates, MenuBarPanel& panel,
                 std::function<void()> openWindow, std::function<void()> quit, QObject* parent = nullptr);
    ~MenuBarExtra() override;

    static Label menuBarLabel(ZRConversation::Status overall, bool updatePending);
    // The status symbol with the badge at its lower right, at the sizes trays ask for.
    static QIcon labelIcon(const Label& label);

    const Label& label() const { return m_label; }
    QMenu* contextMenu() const { return m_menu.get(); }

private:
    void updateLabel();
    void trayAvailabilityChanged(bool available);

    TrayIcon& m_tray;
    CloudPublisher& m_publisher;
    UpdateChecker& m_updates;
    MenuBarPanel& m_panel;
    std::unique_ptr<QMenu> m_menu;
    Label m_label;
};

} // namespace pontavo
