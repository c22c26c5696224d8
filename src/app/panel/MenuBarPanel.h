#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <optional>

namespace pontavo {

class MenuBarContent;

// The window that holds the panel's content. Beside a tray it is a frameless tool window that
// drops down at the icon and goes away when it loses the focus (unless one of its own menus
// or dialogs is open) or on Escape; without a tray it is an ordinary window, which stays.
class MenuBarPanel : public QWidget {
    Q_OBJECT

public:
    explicit MenuBarPanel(MenuBarContent* content);

    MenuBarContent* content() const { return m_content; }

    bool isTrayMode() const { return m_trayMode; }
    void setTrayMode(bool trayMode);

    // A click on the tray icon: hides the panel when it is shown, else shows it by the icon.
    // A click that itself took the focus away (and so just hid the panel) shows nothing.
    void toggle(std::optional<QRect> iconGeometry);
    void showBesideIcon(std::optional<QRect> iconGeometry);

    // Where the panel's top left corner goes: under (or over) the icon where the tray tells
    // where it is, else at the cursor, else at the top right of the screen's free area;
    // always inside that area.
    static QPoint placement(QSize panel, std::optional<QRect> icon, std::optional<QPoint> cursor, QRect available);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Where the panel was last placed from.
    struct Anchor {
        std::optional<QRect> icon;
        std::optional<QPoint> cursor;
        QRect area;
    };

    MenuBarContent* m_content;
    bool m_trayMode = false;
    QElapsedTimer m_hiddenByFocusLoss;
    std::optional<Anchor> m_anchor;
};

} // namespace pontavo
