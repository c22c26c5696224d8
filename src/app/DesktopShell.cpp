/*
 * Wires models and desktop capabilities into the tray icon and its panel at once, and leaves the
 * session window to the first call of openMainWindow. Panel content and tray extra share one open
 * and one quit function, so both reach the same window and the same way out. The models are held
 * by reference and must outlive the shell.
 */
#include "app/DesktopShell.h"

#include "app/panel/MenuBarExtra.h"
#include "app/panel/MenuBarPanel.h"
#include "app/sessions/SessionListView.h"
#include "platform/desktop/TrayIcon.h"
#include "remote/executor/RemoteCommandExecutor.h"

#include <QApplication>

namespace pontavo {

DesktopShell::DesktopShell(Models models, Capabilities capabilities, std::function<void()> quit, QObject* parent)
    : QObject(parent), m_models(models), m_capabilities(capabilities) {
    // Qt would otherwise end the event loop with the last closed window, and the tray icon with
    // it.
    QApplication::setQuitOnLastWindowClosed(false);
    if (!quit) quit = [] { QCoreApplication::quit(); };
    const auto open = [this] { openMainWindow(); };
    auto* content = new MenuBarContent(MenuBarModels{
        .publisher = models.publisher,
        .executorStatus = StatusLine::of(models.executor),
        .attachments = models.attachments,
        .alwaysAllow = models.alwaysAllow,
        .awakeKeeper = models.awakeKeeper,
        .updates = models.updates,
        .loginItem = capabilities.loginItem,
        .opener = capabilities.opener,
        .openWindow = open,
        .quit = quit,
    });
    m_panel = std::make_unique<MenuBarPanel>(content);
    // Needs the finished panel, to which it gets a reference. As the later member it is also
    // destroyed first, so that reference stays valid for its whole life.
    m_extra = std::make_unique<MenuBarExtra>(capabilities.tray, models.publisher, models.updates, *m_panel, open, quit);
}

DesktopShell::~DesktopShell() = default;

void DesktopShell::showPanel() { m_panel->showBesideIcon(m_capabilities.tray.geometry()); }

void DesktopShell::openMainWindow() {
    // Sizes are set only on creation, so a later call leaves a size the user has chosen.
    if (!m_window) {
        m_window = std::make_unique<SessionListView>(m_models.publisher, StatusLine::of(m_models.executor),
                                                     m_capabilities.folderChooser, m_models.clock);
        m_window->setMinimumSize(560, 420);
        m_window->resize(720, 560);
    }
    // A minimized window comes back as it was before (maximized stays maximized).
    if (m_window->isMinimized()) m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

} // namespace pontavo
