/*
 * Changes real folders and checks what the watch reports about them. A mark from watch() stands
 * for a moment; refresh() takes in what has happened since, and only then do the questions about a
 * mark give the new answer. unchangedSince() speaks of one folder, while quietSince() also turns
 * false for a change in another watched folder. Whatever the watch cannot know for certain has to
 * count as a change.
 */
#include "platform/FolderWatch.h"

#include "support/Hermetic.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace pontavo;
using namespace pontavo::test;

namespace {

class FolderWatchTest : public HermeticTest {};

TEST_F(FolderWatchTest, AChangeCountsForTheFolderWhoseEntriesChanged) {
    struct Case {
        const char* change;
        std::function<void(const QString& a)> apply;
        bool aChanged;
        bool subChanged;
    };
    const std::vector<Case> cases = {
        {"new file", [this](const QString& a) { writeFile(a + "/new", "x"); }, true, false},
        {"append", [](const QString& a) {
             QFile f(a + "/file");
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("more");
         }, true, false},
        {"new times", [](const QString& a) {
             // Null times set both stamps to now, so only the file's attributes change, not its
             // content or name.
             ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(a + "/file").constData(), nullptr, 0), 0);
         }, true, false},
        {"rename", [](const QString& a) { ASSERT_TRUE(QFile::rename(a + "/file", a + "/renamed")); }, true, false},
        {"removal", [](const QString& a) { ASSERT_TRUE(QFile::remove(a + "/file")); }, true, false},
        {"file in the subfolder", [this](const QString& a) { writeFile(a + "/sub/new", "x"); }, false, true},
        {"subfolder replaced", [](const QString& a) {
             // The rename and the new folder change the entries of `a`. The path of `sub` now
             // leads to a different folder, so its old mark must fail too.
             ASSERT_TRUE(QDir(a).rename("sub", "old"));
             ASSERT_TRUE(QDir(a).mkdir("sub"));
         }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        FolderWatch watch;
        // Each case gets a folder named after it, so "new file" works in "new-file" and finds no
        // leftovers of an earlier case.
        const QString a = madeFolder(QString::fromLatin1(c.change).replace(u' ', u'-'));
        const QString sub = madeFolder(QFileInfo(a).fileName() + "/sub");
        const QString b = madeFolder(QStringLiteral("b"));
        writeFile(a + "/file", "x");
        // The marks are taken after the files are written, so the preparation does not count as a
        // change.
        const auto aMark = watch.watch(a), subMark = watch.watch(sub), bMark = watch.watch(b);
        ASSERT_TRUE(aMark && subMark && bMark);
        watch.refresh();
        ASSERT_TRUE(watch.unchangedSince(a, *aMark) && watch.quietSince(*bMark));

        c.apply(a);
        watch.refresh();
        EXPECT_EQ(watch.unchangedSince(a, *aMark), !c.aChanged);
        EXPECT_EQ(watch.unchangedSince(sub, *subMark), !c.subChanged);
        EXPECT_TRUE(watch.unchangedSince(b, *bMark));
        // Nothing happened in `b`, but its mark is no longer quiet because `a` or `sub` changed.
        EXPECT_FALSE(watch.quietSince(*bMark));
    }
}

TEST_F(FolderWatchTest, LostEventsAndLostWatchesCountAsChanges) {
    FolderWatch watch;
    const QString a = madeFolder(QStringLiteral("a")), b = madeFolder(QStringLiteral("b"));
    const QString gone = madeFolder(QStringLiteral("a/gone"));
    auto aMark = watch.watch(a), bMark = watch.watch(b), goneMark = watch.watch(gone);
    ASSERT_TRUE(aMark && bMark && goneMark);

    // A removed folder: its watch ends; made again, it is watched afresh.
    ASSERT_TRUE(QDir(gone).removeRecursively());
    watch.refresh();
    EXPECT_FALSE(watch.unchangedSince(gone, *goneMark));
    ASSERT_TRUE(QDir().mkpath(gone));
    watch.refresh();
    goneMark = watch.watch(gone);
    ASSERT_TRUE(goneMark);
    watch.refresh();
    EXPECT_TRUE(watch.unchangedSince(gone, *goneMark));

    // A renamed folder takes its subfolders along: one made anew at an old path is not the one watched.
    const QString moved = madeFolder(QStringLiteral("moved")), inner = madeFolder(QStringLiteral("moved/inner"));
    const auto innerMark = watch.watch(inner);
    ASSERT_TRUE(watch.watch(moved) && innerMark);
    // An inotify watch follows the folder, not its path, and renaming the parent raises no event
    // on `inner` itself. The watch has to conclude from the move of `moved` that the path of
    // `inner` is no longer the one it knows.
    ASSERT_TRUE(QDir(root()).rename(QStringLiteral("moved"), QStringLiteral("away")));
    madeFolder(QStringLiteral("moved/inner"));
    watch.refresh();
    EXPECT_FALSE(watch.unchangedSince(inner, *innerMark));

    // More events than the queue holds, all in `a`: `b` may have changed too.
    QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    ASSERT_TRUE(limit.open(QIODevice::ReadOnly));
    const int queued = limit.readAll().trimmed().toInt();
    ASSERT_GT(queued, 0);
    bMark = watch.watch(b);
    const QByteArray file = QFile::encodeName(a + "/f");
    // Creating and deleting alternate because inotify merges an event with an identical one just
    // before it. With a limit of 4 the loop runs three times and raises six events, so the queue
    // overflows.
    for (int i = 0; i <= queued / 2; ++i) { // a link and an unlink each
        ASSERT_EQ(::mknod(file.constData(), S_IFREG | 0600, 0), 0);
        ASSERT_EQ(::unlink(file.constData()), 0);
    }
    watch.refresh();
    EXPECT_FALSE(watch.unchangedSince(b, *bMark));

    // Without a watch to be had, nothing counts as unchanged.
    bMark = watch.watch(b);
    ASSERT_TRUE(bMark);
    // The switch is static and outlasts this test. Only EXPECTs follow until it is turned on
    // again, since a failed ASSERT would return and leave it off for later tests.
    FolderWatch::setAvailable(false);
    EXPECT_FALSE(watch.watch(a));
    EXPECT_FALSE(watch.unchangedSince(b, *bMark));
    EXPECT_FALSE(watch.quietSince(*bMark));
    FolderWatch::setAvailable(true);
    EXPECT_TRUE(watch.unchangedSince(b, *bMark));
}

} // namespace
