/*
 * Checks the debug log through the file it writes. The tests share one process-wide log object:
 * enable gives it a file or, with no value, turns it off, and log then appends one line per call.
 * After that they read the file back for its form, its size limit and its permissions. The first
 * test never calls enable, so it needs a log that no earlier test has left on.
 */
#include "platform/DebugLog.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pontavo;
using namespace pontavo::test;

namespace {

class DebugLogTest : public HermeticTest {};

// The message is passed as a callable, and the flag shows that it is not run while the log is off,
// so callers pay nothing for text that would be dropped.
TEST_F(DebugLogTest, NothingIsBuiltOrWrittenBeforeEnable) {
    bool evaluated = false;
    DebugLog::shared().log(QStringLiteral("agent"), [&] {
        evaluated = true;
        return QStringLiteral("x");
    });
    EXPECT_FALSE(evaluated);
    EXPECT_FALSE(QFileInfo::exists(DebugLog::defaultFile()));
}

TEST_F(DebugLogTest, LineFormatAndFolderCreation) {
    const QString file = DebugLog::defaultFile();
    EXPECT_EQ(file, dataHome() + QStringLiteral("/CorvessaHost/host.log"));
    DebugLog::shared().enable(file);
    EXPECT_TRUE(QFileInfo(file).absoluteDir().exists()) << "enable creates the folder";
    DebugLog::shared().log(QStringLiteral("agent"), QStringLiteral("x"));
    DebugLog::shared().log(QStringLiteral("log"), [] { return QStringLiteral("zwei"); });
    const QByteArray content = readFile(file);
    // One pattern spans both lines, so an extra line before or between them would fail as well.
    // The time is UTC with exactly three digits of milliseconds.
    static const QRegularExpression line(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z \\[agent\\] x\n"
                       "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z \\[log\\] zwei\n$"));
    EXPECT_TRUE(line.match(QString::fromUtf8(content)).hasMatch()) << content.toStdString();
    EXPECT_EQ(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions{});
}

// A command id or file name from the phone cannot forge a line of its own or steer a terminal.
TEST_F(DebugLogTest, OutsideTextStaysOnItsOneLine) {
    const QString file = root() + QStringLiteral("/host.log");
    DebugLog::shared().enable(file);
    // Pairs of a message and its form in the file. Control characters and Unicode line breaks
    // become visible escapes, while umlauts and a backslash already in the text stay as they are.
    // A real line break and a typed \n thus look alike in the log.
    const std::vector<std::pair<QString, QString>> cases{
        {QStringLiteral("c1\n2026-01-01T00:00:00.000Z [command] Ende send c2"),
         QStringLiteral("c1\\n2026-01-01T00:00:00.000Z [command] Ende send c2")},
        {QStringLiteral("a\rb\tc"), QStringLiteral("a\\rb\\tc")},
        {QStringLiteral("\x1b[2Jweg\x7f"), QStringLiteral("\\u001b[2Jweg\\u007f")},
        {QString::fromUtf16(u"a\u2028b\u0085c"), QStringLiteral("a\\u2028b\\u0085c")},
        {QStringLiteral("Anhänge/Notiz \\n.txt"), QStringLiteral("Anhänge/Notiz \\n.txt")},
    };
    for (const auto& [message, written] : cases) {
        // Starts each case from nothing so that the line count is exact. The file is gone while
        // the log stays enabled, so the next line has to create it again.
        QFile::remove(file);
        DebugLog::shared().log(QStringLiteral("command"), message);
        const QByteArray content = readFile(file);
        EXPECT_EQ(content.count('\n'), 1) << content.toStdString();
        EXPECT_TRUE(content.endsWith((QStringLiteral(" [command] ") + written + u'\n').toUtf8())) << content.toStdString();
    }
    QFile::remove(file);
    // The category is escaped by the same rule as the message.
    DebugLog::shared().log(QStringLiteral("x\ny"), QStringLiteral("z"));
    EXPECT_TRUE(readFile(file).endsWith("[x\\ny] z\n"));
}

TEST_F(DebugLogTest, RotatesOnlyAboveOneMillionBytes) {
    const QString file = root() + QStringLiteral("/logs/host.log");
    DebugLog::shared().enable(file);
    writeFile(file + QStringLiteral(".1"), "old copy");
    // The size is checked before a line is written. At exactly 1,000,000 bytes "first" is still
    // appended, which takes the file above the limit; "second" then finds it too large and
    // rotates.
    writeFile(file, QByteArray(1'000'000, 'a'));

    DebugLog::shared().log(QStringLiteral("agent"), QStringLiteral("first"));
    const QByteArray afterFirst = readFile(file);
    EXPECT_GT(afterFirst.size(), 1'000'000) << "exactly 1,000,000 bytes is appended to";
    EXPECT_TRUE(afterFirst.endsWith("[agent] first\n"));
    EXPECT_EQ(readFile(file + QStringLiteral(".1")), "old copy");

    // This rotation replaces the earlier "old copy", so one older file is kept at most.
    DebugLog::shared().log(QStringLiteral("agent"), QStringLiteral("second"));
    EXPECT_EQ(readFile(file + QStringLiteral(".1")), afterFirst) << "the larger file became the copy";
    const QByteArray fresh = readFile(file);
    EXPECT_TRUE(fresh.endsWith("[agent] second\n"));
    EXPECT_EQ(fresh.count('\n'), 1);
}

TEST_F(DebugLogTest, UnwritableFileIsSilent) {
    // With a plain file where the folder should be, neither the folder nor the log can be created,
    // and both calls must return without an error.
    const QString blocker = root() + QStringLiteral("/blocker");
    const QString file = blocker + QStringLiteral("/host.log");
    writeFile(blocker, "a file, not a folder");
    DebugLog::shared().enable(file);
    DebugLog::shared().log(QStringLiteral("agent"), QStringLiteral("lost"));
    EXPECT_EQ(readFile(blocker), "a file, not a folder");

    // A failing file never turns the log off: each later line tries again.
    ASSERT_TRUE(QFile::remove(blocker));
    ASSERT_TRUE(QDir().mkpath(blocker));
    DebugLog::shared().log(QStringLiteral("agent"), QStringLiteral("arrives"));
    const QByteArray written = readFile(file);
    EXPECT_TRUE(written.endsWith("[agent] arrives\n")) << written.toStdString();
    EXPECT_EQ(written.count('\n'), 1);

    DebugLog::shared().enable(std::nullopt);
    DebugLog::shared().log(QStringLiteral("agent"), QStringLiteral("dropped"));
    EXPECT_EQ(readFile(file), written) << "without a file the line is dropped";
}

TEST_F(DebugLogTest, OnlyARegularFileIsWrittenAndItBecomesPrivate) {
    const QString file = root() + QStringLiteral("/host.log");
    DebugLog::shared().enable(file);
    const QByteArray native = QFile::encodeName(file);

    // A FIFO without a reader, one with a reader, and a link to a device: each line returns at
    // once and nothing reaches them.
    ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
    // The two rounds fail differently. Without a reader, a blocking open for writing would hang;
    // with one, the open would succeed and the line would go into the pipe, so the kind of file
    // has to be checked too.
    for (bool withReader : {false, true}) {
        const int reader = withReader ? ::open(native.constData(), O_RDONLY | O_NONBLOCK) : -1;
        std::atomic<bool> done = false;
        // Runs on a thread of its own so that a hanging call becomes a failed check after about
        // 200 * 10 ms = 2 seconds.
        std::thread writer([&] {
            DebugLog::shared().log(QStringLiteral("agent"), QStringLiteral("into the pipe"));
            done = true;
        });
        for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(done) << "the log blocked on a FIFO, reader: " << withReader;
        // If the writer is still stuck in its open, a reader lets it go on; without this the join
        // would never return.
        const int unblock = done ? -1 : ::open(native.constData(), O_RDONLY | O_NONBLOCK);
        writer.join();
        if (reader >= 0) {
            char buffer[64];
            // On a non-blocking FIFO, 0 means no writer and -1 no data yet; a positive count alone
            // means that a line arrived.
            EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "a line went into the FIFO";
        }
        for (int fd : {reader, unblock})
            if (fd >= 0) ::close(fd);
    }
    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), file));
    DebugLog::shared().log(QStringLiteral("agent"), QStringLiteral("into the device"));
    // Removes the link, not the device it points to.
    ASSERT_TRUE(QFile::remove(file));

    writeFile(file, "old line\n");
    // The file is readable by others before the log touches it, and a single line has to narrow
    // the permissions while keeping the old content.
    ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    DebugLog::shared().log(QStringLiteral("agent"), QStringLiteral("new line"));
    EXPECT_TRUE(readFile(file).endsWith("[agent] new line\n"));
    EXPECT_EQ(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions{});
}

} // namespace
