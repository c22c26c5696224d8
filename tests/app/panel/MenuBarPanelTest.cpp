#include "app/panel/PanelFixture.h"

#include "app/Symbols.h"
#include "app/panel/MenuBarExtra.h"
#include "app/panel/MenuBarPanel.h"

#include <QKeyEvent>
#include <QMessageBox>

using namespace pontavo;
using namespace pontavo::test;
using Status = ZRConversation::Status;

namespace {

class MenuBarPanelTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        panel = std::make_unique<MenuBarPanel>(new MenuBarContent(models()));
    }
    void TearDown() override {
        extra.reset();
        panel.reset();
        PanelTest::TearDown();
    }
    void makeExtra() {
        extra = std::make_unique<MenuBarExtra>(tray, *publisher, *updates, *panel, [this] { ++windowOpenings; },
                                               [this] { ++quits; });
    }

    FakeTrayIcon tray;
    std::unique_ptr<MenuBarPanel> panel;
    std::unique_ptr<MenuBarExtra> extra;
};

TEST(MenuBarPanelPlacementTest, UnderTheIconElseAtTheCursorElseTopRightAlwaysOnScreen) {
    const QRect screen(0, 30, 1920, 1050); // a bar of 30 at the top
    const QSize panel(300, 400);
    struct Case {
        const char* name;
        std::optional<QRect> icon;
        std::optional<QPoint> cursor;
        QPoint expected;
    };
    const Case cases[] = {
        {"icon in a top bar", QRect(1500, 5, 22, 22), std::nullopt, QPoint(1360, 30)},
        {"icon in a bottom bar", QRect(800, 1050, 22, 22), std::nullopt, QPoint(660, 1050 - 4 - 400)},
        {"icon at the right edge", QRect(1910, 5, 10, 22), std::nullopt, QPoint(1620, 30)},
        {"the icon wins over the cursor", QRect(1500, 5, 22, 22), QPoint(10, 500), QPoint(1360, 30)},
        {"cursor near the top", std::nullopt, QPoint(1000, 40), QPoint(850, 44)},
        {"cursor near the bottom left", std::nullopt, QPoint(20, 1070), QPoint(0, 666)},
        {"nothing known", std::nullopt, std::nullopt, QPoint(1612, 38)},
    };
    for (const Case& c : cases) EXPECT_EQ(MenuBarPanel::placement(panel, c.icon, c.cursor, screen), c.expected) << c.name;
}

TEST_F(MenuBarPanelTest, TrayPanelHidesOnFocusLossAndEscapeUnlessItsDialogIsOpen) {
    makeExtra();
    ASSERT_TRUE(panel->isTrayMode());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(panel->windowFlags() & Qt::FramelessWindowHint);

    tray.click();
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->width(), 300);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(panel.get(), &deactivate);
    EXPECT_FALSE(panel->isVisible());
    tray.click(); // the click that took the focus away does not bring the panel straight back
    EXPECT_FALSE(panel->isVisible());

    panel->showBesideIcon(std::nullopt);
    panel->content()->askToDeleteAllAttachments();
    QCoreApplication::sendEvent(panel.get(), &deactivate);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(panel.get(), &escape);
    EXPECT_TRUE(panel->isVisible()); // its own dialog keeps it
    panel->content()->deleteAllDialog()->reject();
    settle();
    QCoreApplication::sendEvent(panel.get(), &escape);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(MenuBarPanelTest, IconShowsStatusAndBadgeAndIsRedrawnOnlyOnChange) {
    struct Case {
        Status status;
        UpdateChecker::State update;
        MenuBarExtra::Label label;
    };
    const HostRelease release{.version = "2.0", .build = "1"};
    const Case cases[] = {
        {Status::idle, UpdateChecker::Idle{}, {"bubble.left.and.bubble.right", false}},
        {Status::running, UpdateChecker::Checking{}, {"ellipsis.bubble.fill", false}},
        {Status::waiting, UpdateChecker::UpToDate{}, {"exclamationmark.bubble.fill", false}},
        {Status::idle, UpdateChecker::Available{release}, {"bubble.left.and.bubble.right", true}},
        {Status::running, UpdateChecker::Installing{"…"}, {"ellipsis.bubble.fill", true}},
        {Status::waiting, UpdateChecker::Failed{"x"}, {"exclamationmark.bubble.fill", false}},
    };
    for (const Case& c : cases) {
        const bool pending = std::holds_alternative<UpdateChecker::Available>(c.update) ||
                             std::holds_alternative<UpdateChecker::Installing>(c.update);
        EXPECT_EQ(MenuBarExtra::menuBarLabel(c.status, pending), c.label) << c.label.status.toStdString();
        EXPECT_FALSE(symbolIcon(c.label.status, Qt::black).isNull()) << c.label.status.toStdString();
    }

    makeExtra();
    EXPECT_EQ(tray.iconChanges, 1);
    EXPECT_EQ(tray.toolTip, "Pontavo");
    updates->setState(UpdateChecker::Checking{}); // no change of the label
    updates->setState(UpdateChecker::UpToDate{});
    EXPECT_EQ(tray.iconChanges, 1);
    updates->setState(UpdateChecker::Available{release});
    EXPECT_EQ(extra->label(), (MenuBarExtra::Label{"bubble.left.and.bubble.right", true}));
    updates->setState(UpdateChecker::Installing{"Lade …"}); // still a badge
    EXPECT_EQ(tray.iconChanges, 2);
    publishSessions({{"w", Status::waiting}});
    EXPECT_EQ(extra->label(), (MenuBarExtra::Label{"exclamationmark.bubble.fill", true}));
    EXPECT_EQ(tray.iconChanges, 3);
}

TEST_F(MenuBarPanelTest, ContextMenuOpensTheWindowOrQuits) {
    makeExtra();
    ASSERT_EQ(tray.menu, extra->contextMenu());
    EXPECT_EQ(entries(tray.menu), (QStringList{"Fenster öffnen", "Beenden"}));
    entry(tray.menu, "Fenster öffnen")->trigger();
    EXPECT_EQ(windowOpenings, 1);
    entry(tray.menu, "Beenden")->trigger();
    EXPECT_EQ(quits, 1);
}

TEST_F(MenuBarPanelTest, WithoutATrayThePanelIsAWindowUntilATrayAppears) {
    tray.available = false;
    makeExtra();
    EXPECT_FALSE(panel->isTrayMode());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->windowFlags() & Qt::FramelessWindowHint);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(panel.get(), &deactivate);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(panel.get(), &escape);
    EXPECT_TRUE(panel->isVisible()); // an ordinary window stays

    tray.setAvailable(true);
    EXPECT_TRUE(panel->isTrayMode());
    EXPECT_FALSE(panel->isVisible());
    tray.click();
    EXPECT_TRUE(panel->isVisible());
    tray.setAvailable(false);
    EXPECT_FALSE(panel->isTrayMode());
    EXPECT_TRUE(panel->isVisible());
}

} // namespace
