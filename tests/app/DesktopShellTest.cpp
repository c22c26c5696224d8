#include "app/panel/PanelFixture.h"

#include "app/DesktopShell.h"
#include "app/panel/MenuBarPanel.h"
#include "app/sessions/SessionListView.h"
#include "remote/executor/RemoteCommandExecutor.h"

#include <QApplication>
#include <QPushButton>

using namespace pontavo;
using namespace pontavo::test;

namespace {

using DesktopShellTest = PanelTest;

TEST_F(DesktopShellTest, TheWindowOpensOnlyWhenAskedAndClosingItEndsNothing) {
    FakeTrayIcon tray;
    RemoteCommandExecutor executor(*publisher, *attachments, *alwaysAllow, *store, clock);
    int quits = 0;
    DesktopShell shell({*publisher, executor, *attachments, *alwaysAllow, *awakeKeeper, *updates, clock},
                       {tray, folderChooser, opener, loginItem}, [&] { ++quits; });
    EXPECT_EQ(shell.window(), nullptr); // not at launch
    EXPECT_FALSE(shell.panel().isVisible());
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
    EXPECT_FALSE(window->isRefreshing());
    shell.openMainWindow(); // the same window again
    EXPECT_EQ(shell.window(), window);
    EXPECT_TRUE(window->isVisible());

    shell.showPanel();
    EXPECT_TRUE(shell.panel().isVisible());
    shell.panel().content()->quitButton()->click();
    EXPECT_EQ(quits, 1);
    window->close();
    settle();
}

} // namespace
