/*
 * Checks how a command line becomes the Exec value of a desktop entry, and how the login item
 * creates, reads and removes its autostart entry. The table calls desktopEntryExec directly, while
 * the other tests go through XdgLoginItem and compare its answers with the file on disk, which
 * they also write by hand.
 */
#include "platform/desktop/LoginItem.h"

#include "platform/Error.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace pontavo {
namespace {

TEST(DesktopEntryExecTest, QuotesAndEscapesByTheDesktopEntryRules) {
    // One backslash in an argument becomes two by quoting and four by the value's escape, hence
    // eight in the C++ literal. A percent sign is doubled without needing quotes, an apostrophe
    // needs quotes but no backslash, and an empty argument becomes a bare pair of quotes so that
    // it is not lost.
    const struct {
        QStringList arguments;
        QString exec;
    } cases[] = {
        {{QStringLiteral("/opt/pontavo/pontavo")}, QStringLiteral("/opt/pontavo/pontavo")},
        {{QStringLiteral("/home/a b/pontavo"), QStringLiteral("--x")}, QStringLiteral("\"/home/a b/pontavo\" --x")},
        // Inside quotes " ` $ \ take a backslash, and the value's own escape doubles every backslash.
        {{QStringLiteral("/p/$HOME`x`")}, QStringLiteral("\"/p/\\\\$HOME\\\\`x\\\\`\"")},
        {{QStringLiteral("/p/\"q\"")}, QStringLiteral("\"/p/\\\\\"q\\\\\"\"")},
        {{QStringLiteral("/p/back\\slash")}, QStringLiteral("\"/p/back\\\\\\\\slash\"")},
        {{QStringLiteral("/p/100%")}, QStringLiteral("/p/100%%")},
        {{QStringLiteral("/p/it's")}, QStringLiteral("\"/p/it's\"")},
        {{QStringLiteral("/p/line\nbreak")}, QStringLiteral("\"/p/line\\nbreak\"")},
        {{QString()}, QStringLiteral("\"\"")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopEntryExec(c.arguments), c.exec) << c.arguments.join(u'|').toStdString();
    }
}

class XdgLoginItemTest : public test::HermeticTest {};

TEST_F(XdgLoginItemTest, SwitchesTheAutostartEntry) {
    XdgLoginItem item(QStringLiteral("/home/a b/pontavo"));
    EXPECT_EQ(item.entryPath(), configHome() + QStringLiteral("/autostart/pontavo.desktop"));
    EXPECT_FALSE(item.isEnabled());

    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled());
    QFile file(item.entryPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray entry = file.readAll();
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(entry.contains("\nType=Application\n"));
    EXPECT_TRUE(entry.contains("\nExec=\"/home/a b/pontavo\"\n"));

    item.setEnabled(false);
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(QFile::exists(item.entryPath()));
    item.setEnabled(false); // nothing to remove is no failure
}

TEST_F(XdgLoginItemTest, AHiddenEntryIsOffAndAnUnwritableFolderFailsInGerman) {
    XdgLoginItem item(QStringLiteral("/opt/pontavo"));
    // The file exists here, so its presence alone must not count as enabled.
    writeFile(item.entryPath(), "[Desktop Entry]\nType=Application\nExec=/opt/pontavo\nHidden=true\n");
    EXPECT_FALSE(item.isEnabled());

    // rmdir removes only an empty folder, so the entry goes first. A plain file in the folder's
    // place then blocks the write even for root, whom permission bits would not stop.
    QFile::remove(item.entryPath());
    QDir(configHome()).rmdir(QStringLiteral("autostart"));
    writeFile(configHome() + QStringLiteral("/autostart"), "not a folder");
    try {
        item.setEnabled(true);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("Der Start beim Anmelden ließ sich nicht einschalten."));
    }
    EXPECT_FALSE(item.isEnabled());
}

} // namespace
} // namespace pontavo
