#include "platform/desktop/Opener.h"
#include "support/Async.h"
#include "support/Hermetic.h"

#include <QFile>

#include <optional>

using namespace pontavo;
using namespace pontavo::test;

namespace {

using OpenerTest = HermeticTest;

// The open tool is started with the absolute path; a tool that is missing (with no desktop
// service to fall back on) or finds nothing to show the path with is reported, one that shows
// it is not.
TEST_F(OpenerTest, SaysSoWhenNothingCanShowThePath) {
    const QString folder = root() + "/Anhänge";
    const QString args = root() + "/args";
    struct Case {
        const char* name;
        QString tool; // the script's body; empty: no tool at that path
        bool fails;
    };
    const Case cases[] = {
        {"no tool", {}, true},
        {"a tool that finds no file manager", "exit 3", true},
        {"a tool that shows it", "exit 0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString tool = root() + "/open-" + QString::number(&c - cases);
        if (!c.tool.isEmpty()) {
            writeFile(tool, ("#!/bin/sh\nprintf '%s' \"$1\" > '" + args + "'\n" + c.tool + "\n").toUtf8());
            QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PONTAVO_OPEN", QFile::encodeName(tool));
        QFile::remove(args);
        std::optional<QString> why;
        bool ran = false;
        DesktopOpener().open(folder, [&](const QString& text) { why = text; });
        if (c.tool.isEmpty() || c.fails) {
            ASSERT_TRUE(runUntil([&] { return why.has_value(); }));
            EXPECT_TRUE(why->contains(folder)) << why->toStdString();
        } else {
            ran = runUntil([&] { return QFile::exists(args); });
            EXPECT_TRUE(ran);
            runUntil([] { return false; }, std::chrono::milliseconds(300));
            EXPECT_EQ(why, std::nullopt);
        }
        if (!c.tool.isEmpty()) {
            ASSERT_TRUE(runUntil([&] { return QFile::exists(args); }));
            QFile f(args);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(QString::fromUtf8(f.readAll()), folder);
        }
    }
    qunsetenv("PONTAVO_OPEN");
}

} // namespace
