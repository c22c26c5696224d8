/*
 * Drives a whole DesktopShell through the buttons of its panel and its tray menu and checks what
 * becomes of the main window. The window is made at the first request, survives being closed and
 * is handed out again afterwards. Quitting is a callback given to the shell, so the tests can
 * count it and go on.
 */
#include "app/panel/PanelFixture.h"

#include "app/DesktopShell.h"
#include "app/panel/MenuBarExtra.h"
#include "app/panel/MenuBarPanel.h"
#include "app/sessions/SessionListView.h"
#include "remote/executor/RemoteCommandExecutor.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>

using namespace pontavo;
using namespace pontavo::test;

namespace {

using DesktopShellTest = PanelTest;

TEST_F(DesktopShellTest, TheWindowOpensOnlyWhenAskedAndClosingItEndsNothing) {
    FakeTrayIcon tray;
    RemoteCommandExecutor executor(*publisher, *attachments, *alwaysAllow, *store, clock);
    int quits = 0;
    // Declared after the tray, the executor and the counter, so the shell is destroyed before the
    // things it was given.
    DesktopShell shell({*publisher, executor, *attachments, *alwaysAllow, *awakeKeeper, *updates, clock},
                       {tray, folderChooser, opener, loginItem}, [&] { ++quits; });
    EXPECT_EQ(shell.window(), nullptr); // not at launch
    EXPECT_FALSE(shell.panel().isVisible());
    // Qt by default ends the program with its last window; with that off, the tray icon lives on
    // after the window is closed.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());

    shell.panel().content()->openWindowButton()->click();
    SessionListView* window = shell.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Pontavo");
    EXPECT_GE(window->width(), 560);
    EXPECT_GE(window->height(), 420);
    EXPECT_EQ(window->minimumSize(), QSize(560, 420));
    EXPECT_TRUE(window->isRefreshing());

    window->close();
    // Closing stops the refreshing but does not delete the window, whose pointer is still used
    // here and compared below.
    EXPECT_FALSE(window->isRefreshing());
    shell.openMainWindow(); // the same window again
    EXPECT_EQ(shell.window(), window);
    EXPECT_TRUE(window->isVisible());

    shell.showPanel();
    EXPECT_TRUE(shell.panel().isVisible());
    shell.panel().content()->quitButton()->click();
    EXPECT_EQ(quits, 1);
    window->close();
    // Lets whatever the closed window left under way run out before the shell and the fixture's
    // objects go.
    settle();
}

// "Fenster öffnen", in the panel and in the tray's menu, brings a minimized window back in front
// of the others; a maximized one comes back maximized.
TEST_F(DesktopShellTest, OpeningTheWindowRestoresAMinimizedOneAndActivatesIt) {
    FakeTrayIcon tray;
    RemoteCommandExecutor executor(*publisher, *attachments, *alwaysAllow, *store, clock);
    DesktopShell shell({*publisher, executor, *attachments, *alwaysAllow, *awakeKeeper, *updates, clock},
                       {tray, folderChooser, opener, loginItem}, [] {});
    shell.openMainWindow();
    SessionListView* window = shell.window();
    ASSERT_NE(window, nullptr);
    // A second window to take the focus, so that the shell's window has something to be brought in
    // front of.
    QWidget other;
    struct Case {
        const char* name;
        Qt::WindowStates before;
        std::function<void()> open;
    };
    // The tray case triggers the menu's first action, so it depends on that entry staying first.
    const std::vector<Case> cases{
        {"panel button", Qt::WindowNoState, [&] { shell.panel().content()->openWindowButton()->click(); }},
        {"tray menu", Qt::WindowNoState, [&] { shell.menuBarExtra().contextMenu()->actions().at(0)->trigger(); }},
        {"maximized, panel button", Qt::WindowMaximized,
         [&] { shell.panel().content()->openWindowButton()->click(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Minimized is a flag beside the maximized one: the third case sets both and expects
        // maximized alone to remain.
        window->setWindowState(c.before | Qt::WindowMinimized);
        other.show();
        other.activateWindow();
        settle();
        // Without these two the case would prove nothing, as the window would already be in the
        // state that opening it should bring about.
        ASSERT_TRUE(window->isMinimized());
        ASSERT_FALSE(window->isActiveWindow());
        c.open();
        settle();
        EXPECT_FALSE(window->isMinimized());
        // The window is active by now and carries that flag too, so it is masked out before the
        // comparison.
        EXPECT_EQ(window->windowState() & ~Qt::WindowActive, c.before);
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->isActiveWindow());
    }
    window->close();
    settle();
}

} // namespace
