/*
 * Boils the publisher's overall status and the update state down to one Label, draws it as the
 * tray icon, and hands clicks on that icon to the panel. The connected change signals lead to
 * updateLabel(), which compares with m_label and calls labelIcon() when something differs. The
 * tray's availability takes a separate path that switches the panel's mode and hides or shows it.
 * Tray, publisher, update checker and panel are held by reference and must outlive this object.
 */
#include "app/panel/MenuBarExtra.h"

#include "app/Symbols.h"
#include "app/panel/MenuBarPanel.h"
#include "app/updates/UpdateChecker.h"
#include "platform/desktop/TrayIcon.h"
#include "publisher/CloudPublisher.h"

#include <QIcon>
#include <QMenu>
#include <QPainter>

namespace pontavo {

namespace {

// The symbol's own contrast: white on a dark rim reads on a dark panel by its body and on a
// light one by its rim, since trays do not say which they are.
const QColor kSymbolBody(0xff, 0xff, 0xff);
const QColor kSymbolRim(0x1e, 0x1e, 0x1e);

// `name` at `size`, its body inset by the rim's width so the rim fits inside the square.
QPixmap rimmedSymbol(const QString& name, int size) {
    // At 16 px the rim is 1 and the body 14; at 48 px the rim is 3 and the body 42.
    const int rim = qMax(1, qRound(size / 14.0));
    const int inner = size - 2 * rim;
    QPixmap out(size, size);
    out.fill(Qt::transparent);
    const QPixmap body = symbolPixmap(name, kSymbolBody, inner);
    const QPixmap edge = symbolPixmap(name, kSymbolRim, inner);
    // A missing symbol yields a transparent pixmap of the full size, not a null one, so
    // labelIcon() can still paint a badge on it.
    if (body.isNull() || edge.isNull()) return out;
    QPainter painter(&out);
    // Stamps the dark copy at each offset within a disc. The extra 1 lets a rim of 1 take in its
    // diagonals (1 + 1 <= 2); with a rim of 2, (2, 1) passes and the corner (2, 2) does not.
    for (int dy = -rim; dy <= rim; ++dy)
        for (int dx = -rim; dx <= rim; ++dx)
            if (dx * dx + dy * dy <= rim * rim + 1) painter.drawPixmap(rim + dx, rim + dy, edge);
    painter.drawPixmap(rim, rim, body);
    return out;
}

} // namespace

MenuBarExtra::MenuBarExtra(TrayIcon& tray, CloudPublisher& publisher, UpdateChecker& updates, MenuBarPanel& panel,
                           std::function<void()> openWindow, std::function<void()> quit, QObject* parent)
    : QObject(parent), m_tray(tray), m_publisher(publisher), m_updates(updates), m_panel(panel),
      m_menu(std::make_unique<QMenu>()) {
    QAction* open = m_menu->addAction(tr("Fenster öffnen"));
    QAction* end = m_menu->addAction(tr("Beenden"));
    // Calling an empty std::function would throw, hence the check in both actions.
    connect(open, &QAction::triggered, this, [openWindow] {
        if (openWindow) openWindow();
    });
    connect(end, &QAction::triggered, this, [quit] {
        if (quit) quit();
    });
    m_tray.setContextMenu(m_menu.get());
    m_tray.setToolTip(QStringLiteral("Pontavo"));
    connect(&m_tray, &TrayIcon::clicked, this, [this] { m_panel.toggle(m_tray.geometry()); });
    connect(&m_tray, &TrayIcon::availableChanged, this, &MenuBarExtra::trayAvailabilityChanged);

    // What the label reads: the overall status and the update state.
    for (auto signal : {&CloudPublisher::publishedConversationsChanged, &CloudPublisher::sessionStatusesChanged,
                        &CloudPublisher::xcodeDrivenSessionsChanged, &CloudPublisher::xcodeWaitingSessionsChanged})
        connect(&m_publisher, signal, this, &MenuBarExtra::updateLabel);
    connect(&m_updates, &UpdateChecker::stateChanged, this, &MenuBarExtra::updateLabel);
    // Puts up a plain idle icon first, so updateLabel() draws again just when the real state
    // already differs from it.
    m_label = menuBarLabel(ZRConversation::Status::idle, false);
    m_tray.setIcon(labelIcon(m_label));
    updateLabel();

    // availableChanged reports later changes, so the state at startup is applied here.
    m_panel.setTrayMode(m_tray.isAvailable());
    if (!m_tray.isAvailable()) m_panel.show();
}

// Defined here because the header merely declares QMenu, and unique_ptr needs the complete type to
// delete it.
MenuBarExtra::~MenuBarExtra() = default;

MenuBarExtra::Label MenuBarExtra::menuBarLabel(ZRConversation::Status overall, bool updatePending) {
    switch (overall) {
    case ZRConversation::Status::running: return {QStringLiteral("ellipsis.bubble.fill"), updatePending};
    case ZRConversation::Status::waiting: return {QStringLiteral("exclamationmark.bubble.fill"), updatePending};
    case ZRConversation::Status::idle: break;
    }
    return {QStringLiteral("bubble.left.and.bubble.right"), updatePending};
}

QIcon MenuBarExtra::labelIcon(const Label& label) {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48}) {
        QPixmap pixmap = rimmedSymbol(label.status, size);
        if (label.badge) {
            // At 16 px the badge is 10 px wide and starts at 6, flush with the lower right corner.
            const int badge = qRound(size * 0.6);
            const QRect spot(size - badge, size - badge, badge, badge);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            // A clear ring keeps the badge apart from the symbol under it.
            painter.setCompositionMode(QPainter::CompositionMode_Clear);
            painter.setBrush(Qt::black);
            painter.setPen(Qt::NoPen);
            painter.drawEllipse(spot.adjusted(-1, -1, 1, 1));
            // Without the switch back, drawing the badge would erase pixels too.
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            painter.drawPixmap(spot, rimmedSymbol(QStringLiteral("arrow.down.circle.fill"), badge));
        }
        icon.addPixmap(pixmap);
    }
    return icon;
}

void MenuBarExtra::updateLabel() {
    // The badge stays on when an offered update starts installing and goes when the state becomes
    // any other, such as a failure.
    const UpdateChecker::State& state = m_updates.state();
    const bool pending = std::holds_alternative<UpdateChecker::Available>(state) ||
                         std::holds_alternative<UpdateChecker::Installing>(state);
    const Label label = menuBarLabel(m_publisher.overallStatus(), pending);
    if (label == m_label) return; // trays redraw on every new icon
    m_label = label;
    m_tray.setIcon(labelIcon(m_label));
}

void MenuBarExtra::trayAvailabilityChanged(bool available) {
    // The mode comes first so that the panel appears with the window flags that fit it.
    m_panel.setTrayMode(available);
    if (available) m_panel.hide();
    else m_panel.show();
}

} // namespace pontavo
