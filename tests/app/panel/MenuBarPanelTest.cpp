/*
 * Exercises the menu bar panel and its tray icon against a fake tray: where the panel is placed,
 * when it hides, what the icon shows, and how the panel changes form when the tray comes or goes.
 * Several tests call makeExtra(), which ties tray, publisher, update checker and panel together;
 * clicks and state changes then run through the extra to the panel or the icon, and the tests read
 * the outcome back from the fake tray. The extra is built on the panel and the panel's content on
 * the fixture's stores, so they are torn down in that order. Placement and label are also checked
 * as plain functions without a live tray.
 */
#include "app/panel/PanelFixture.h"

#include "app/Symbols.h"
#include "app/panel/MenuBarExtra.h"
#include "app/panel/MenuBarPanel.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QMessageBox>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

using namespace pontavo;
using namespace pontavo::test;
using Status = ZRConversation::Status;

namespace {

class MenuBarPanelTest : public PanelTest {
protected:
    void SetUp() override {
        // The base goes first: models() dereferences the publisher and the stores, which exist
        // only once it has run.
        PanelTest::SetUp();
        panel = std::make_unique<MenuBarPanel>(new MenuBarContent(models()));
    }
    void TearDown() override {
        // The extra was given *panel, so it goes before the panel, and the panel's content was
        // built from objects that PanelTest::TearDown destroys next.
        extra.reset();
        panel.reset();
        PanelTest::TearDown();
    }
    // Called by the tests rather than by SetUp, because construction already acts on the tray: it
    // sets the first icon and decides between tray panel and window. Its two callbacks feed the
    // same counters as those in models().
    void makeExtra() {
        extra = std::make_unique<MenuBarExtra>(tray, *publisher, *updates, *panel, [this] { ++windowOpenings; },
                                               [this] { ++quits; });
    }

    FakeTrayIcon tray;
    std::unique_ptr<MenuBarPanel> panel;
    std::unique_ptr<MenuBarExtra> extra;
};

// The panel is centred on the icon or cursor with a gap of 4 below it, goes above when there is no
// room below, and is then pushed back inside the screen.
TEST(MenuBarPanelPlacementTest, UnderTheIconElseAtTheCursorElseTopRightAlwaysOnScreen) {
    const QRect screen(0, 30, 1920, 1050); // a bar of 30 at the top
    const QSize panel(300, 400);
    struct Case {
        const char* name;
        std::optional<QRect> icon;
        std::optional<QPoint> cursor;
        QPoint expected;
    };
    // The first icon's centre is (1500 + 1521) / 2 = 1510, less half the width 1360; its bottom 26
    // plus 4 is 30. At the right edge 1914 - 150 = 1764 is pulled back to 1920 - 300 = 1620. The
    // cursor at (20, 1070) gives x = -130, raised to 0, and y = 1070 - 4 - 400 = 666. With nothing
    // known a margin of 8 stays free: 1920 - 300 - 8 = 1612 and 30 + 8 = 38.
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
    // sendEvent delivers at once and does not take ownership, so this one event on the stack can
    // be sent again below.
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(panel.get(), &deactivate);
    EXPECT_FALSE(panel->isVisible());
    tray.click(); // the click that took the focus away does not bring the panel straight back
    EXPECT_FALSE(panel->isVisible());

    // Opened directly, as a tray click right after the loss of focus is ignored.
    panel->showBesideIcon(std::nullopt);
    panel->content()->askToDeleteAllAttachments();
    QCoreApplication::sendEvent(panel.get(), &deactivate);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(panel.get(), &escape);
    EXPECT_TRUE(panel->isVisible()); // its own dialog keeps it
    // The dialog's end has to be processed before Escape counts for the panel again, hence
    // settle() in between.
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
        // A badge means an update that is available or being installed; checking, being up to date
        // and a failure give none.
        const bool pending = std::holds_alternative<UpdateChecker::Available>(c.update) ||
                             std::holds_alternative<UpdateChecker::Installing>(c.update);
        EXPECT_EQ(MenuBarExtra::menuBarLabel(c.status, pending), c.label) << c.label.status.toStdString();
        // Comparing names alone would let a symbol through that cannot be drawn.
        EXPECT_FALSE(symbolIcon(c.label.status, Qt::black).isNull()) << c.label.status.toStdString();
    }

    makeExtra();
    // Construction draws the icon once, so the count starts at 1 and later steps are measured
    // against that.
    EXPECT_EQ(tray.iconChanges, 1);
    EXPECT_EQ(tray.toolTip, "Pontavo");
    updates->setState(UpdateChecker::Checking{}); // no change of the label
    updates->setState(UpdateChecker::UpToDate{});
    EXPECT_EQ(tray.iconChanges, 1);
    updates->setState(UpdateChecker::Available{release});
    EXPECT_EQ(extra->label(), (MenuBarExtra::Label{"bubble.left.and.bubble.right", true}));
    updates->setState(UpdateChecker::Installing{"Lade …"}); // still a badge
    EXPECT_EQ(tray.iconChanges, 2);
    // publishSessions() runs a whole publishing pass before it sets the status, yet the icon is
    // redrawn just once: the symbol changes, the badge of the running installation stays.
    publishSessions({{"w", Status::waiting}});
    EXPECT_EQ(extra->label(), (MenuBarExtra::Label{"exclamationmark.bubble.fill", true}));
    EXPECT_EQ(tray.iconChanges, 3);
}

// Relative luminance and contrast ratio as the usual accessibility guidelines define them.
double luminance(QColor c) {
    // Turns an sRGB channel from 0 to 1 into linear light; 0x80, about 0.502, becomes about 0.216.
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    // The order of the arguments does not matter. The 0.05 keeps the division defined for black,
    // so results run from 1 for equal colours to 21 for black on white.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How far the symbol stands out from a panel of `background`: the contrast that at least a
// quarter of its drawn pixels keep against the panel, once drawn on it.
double legibleContrast(const QIcon& icon, int size, QColor background) {
    const QImage symbol = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage onPanel(symbol.size(), QImage::Format_ARGB32_Premultiplied);
    onPanel.fill(background);
    // The temporary painter ends with this statement, so the image is finished before its pixels
    // are read.
    QPainter(&onPanel).drawImage(0, 0, symbol);
    std::vector<double> ratios;
    // Pixels less than half opaque are left out: the soft edges blend into the panel and would
    // pull the result down.
    for (int y = 0; y < symbol.height(); ++y)
        for (int x = 0; x < symbol.width(); ++x)
            if (symbol.pixelColor(x, y).alphaF() >= 0.5) ratios.push_back(contrast(onPanel.pixelColor(x, y), background));
    // An icon that drew nothing gets the lowest possible contrast and so fails the 3:1 floor.
    if (ratios.empty()) return 1.0;
    std::sort(ratios.begin(), ratios.end(), std::greater<>());
    // With the highest first, 100 ratios give the one at index 25, which 26 pixels reach or
    // exceed.
    return ratios[ratios.size() / 4];
}

// The tray icon reads on a dark panel and on a light one alike, whatever the status and with
// the update badge, at the sizes trays ask for. 3:1 is the usual floor for symbols.
TEST_F(MenuBarPanelTest, TraySymbolIsLegibleOnDarkAndLightPanels) {
    // Mid grey is the narrow case: black reaches about 5.3 on it and white about 3.9, so a shade
    // between them soon falls below 3.
    const std::pair<const char*, QColor> panels[] = {
        {"dark grey", QColor(0x40, 0x40, 0x40)}, {"black", Qt::black},          {"mid grey", QColor(0x80, 0x80, 0x80)},
        {"light grey", QColor(0xf0, 0xf0, 0xf0)}, {"white", Qt::white},         {"dark blue", QColor(0x1d, 0x2b, 0x4f)},
    };
    for (const Status status : {Status::idle, Status::running, Status::waiting})
        for (const bool badge : {false, true}) {
            const MenuBarExtra::Label label = MenuBarExtra::menuBarLabel(status, badge);
            const QIcon icon = MenuBarExtra::labelIcon(label);
            for (const int size : {16, 22, 24, 32})
                for (const auto& [name, background] : panels)
                    EXPECT_GE(legibleContrast(icon, size, background), 3.0)
                        << label.status.toStdString() << (badge ? " with badge" : "") << " at " << size << " on " << name;
        }
}

// The panel is 300 wide whatever its rows hold, opens at the icon the very first time, and keeps
// its edge at the icon when rows come and go (growing away from a bottom bar's icon upwards).
TEST_F(MenuBarPanelTest, ThreeHundredWideAndAnchoredAtTheIconFromTheFirstOpening) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* name;
        QRect icon;
        bool atTop;
    };
    // The lower icon starts 21 above the last available row and is 22 high, so it ends exactly on
    // that row.
    const Case cases[] = {
        {"top bar", QRect(available.center().x(), available.top(), 22, 22), true},
        {"bottom bar", QRect(available.center().x() - 100, available.bottom() - 21, 22, 22), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new panel for each case, so both test a first opening. There is no extra here, so tray
        // mode is set by hand.
        panel = std::make_unique<MenuBarPanel>(new MenuBarContent(models()));
        panel->setTrayMode(true);
        panel->showBesideIcon(c.icon);
        settle();
        EXPECT_EQ(panel->width(), 300);
        // Whole-number centres differ by one: a panel 300 wide starting at c - 150 has its centre
        // at c - 150 + 149 = c - 1.
        EXPECT_NEAR(panel->geometry().center().x(), c.icon.center().x(), 1);
        const auto anchoredEdge = [&] { return c.atTop ? panel->geometry().top() : panel->geometry().bottom(); };
        const int edge = anchoredEdge();
        // QRect::bottom() is the last row inside. Above the icon the panel ends 4 short of it, so
        // its last row is icon.top() - 5.
        EXPECT_EQ(edge, c.atTop ? c.icon.bottom() + 4 : c.icon.top() - 5);

        const int height = panel->height();
        publishSessions({{"lang", Status::running}});
        settle();
        ASSERT_GT(panel->height(), height);
        EXPECT_EQ(panel->width(), 300);
        EXPECT_EQ(anchoredEdge(), edge);
        // Taking the statuses away removes the row again, which also gives the next case an empty
        // panel to start from.
        publisher->setSessionStatuses({});
        settle();
        EXPECT_EQ(panel->height(), height);
        EXPECT_EQ(anchoredEdge(), edge);
        panel->hide();
    }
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
    // Set before makeExtra(), since the extra looks for a tray while it is built and opens the
    // panel as a window without any click.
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

    // The arriving tray hides the panel until a click. When the tray goes, the panel shows itself
    // again, as no icon is left to open it.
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
