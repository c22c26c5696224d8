/*
 * Checks on real files and folders that private ones end up with access for their owner alone, and
 * that anything else found at the path is refused. Files are expected with mode 0600 and folders
 * with 0700, also when they existed before with wider rights. After a refusal the tests look at
 * the target as well, since following a link would change something outside the given path.
 */
#include "platform/PrivateFiles.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pontavo;
using namespace pontavo::test;

namespace {

class PrivateFilesTest : public HermeticTest {
protected:
    // lstat describes a link itself instead of its target. Only the permission bits are kept, and
    // -1 stands for a path that cannot be examined.
    static int mode(const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    }
    // A file that cannot be opened reads as empty, so only a comparison with expected content
    // proves that it is there.
    static QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(PrivateFilesTest, AppendCreatesPrivatelyTightensAndEmptiesPastTheCap) {
    const QString file = root() + QStringLiteral("/a.log");
    ASSERT_TRUE(appendPrivate(file, "eins\n"));
    EXPECT_EQ(mode(file), 0600);

    ::chmod(QFile::encodeName(file).constData(), 0644);
    // The five bytes present and the five new ones make exactly 10, which the cap still allows.
    ASSERT_TRUE(appendPrivate(file, "zwei\n", 10));
    EXPECT_EQ(read(file), "eins\nzwei\n") << "exactly at the cap is still appended to";
    EXPECT_EQ(mode(file), 0600);

    // Now 10 + 5 would exceed the cap, so the old content goes and only the new line remains.
    ASSERT_TRUE(appendPrivate(file, "drei\n", 10));
    EXPECT_EQ(read(file), "drei\n") << "past the cap the file starts over";
}

TEST_F(PrivateFilesTest, RefusesWhatIsNotAPlainFileOfTheUser) {
    const QString target = writeFile(root() + QStringLiteral("/target"), "bleibt");
    const int targetMode = mode(target);
    const QString link = root() + QStringLiteral("/link");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    const QString fifo = root() + QStringLiteral("/fifo");
    // Nobody has the other end open, so a plain open for writing alone would wait here for a
    // reader.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString folder = root() + QStringLiteral("/folder");
    ASSERT_TRUE(QDir().mkpath(folder));

    for (const QString& path : {link, fifo, folder}) {
        EXPECT_FALSE(appendPrivate(path, "x")) << path.toStdString();
        EXPECT_FALSE(openPrivateFile(path, O_RDWR).isOpen()) << path.toStdString() << " (no wait on a FIFO)";
    }
    EXPECT_EQ(read(target), "bleibt");
    EXPECT_EQ(mode(target), targetMode) << "the link's target keeps its mode";

    if (::getuid() == 0) { // only root can give a file away
        const QString foreign = writeFile(root() + QStringLiteral("/foreign"), "x");
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        EXPECT_FALSE(openPrivateFile(foreign, O_RDWR).isOpen());
        // The reason arrives through errno, which a later system call may overwrite, so it is
        // checked right after the open.
        EXPECT_EQ(errno, EPERM);
    }
}

TEST_F(PrivateFilesTest, PrivateFolders) {
    const QString made = root() + QStringLiteral("/neu");
    // The result is the fault, if there is one: false means that the folder is ready.
    EXPECT_FALSE(makePrivateFolder(made));
    EXPECT_EQ(mode(made), 0700);

    const QString loose = root() + QStringLiteral("/offen");
    ASSERT_EQ(::mkdir(QFile::encodeName(loose).constData(), 0755), 0);
    EXPECT_FALSE(makePrivateFolder(loose));
    EXPECT_EQ(mode(loose), 0700);

    const QString deep = root() + QStringLiteral("/a/b/c");
    // Both `a` and `a/b` are missing. Without the second argument no parents are made and the call
    // reports NotCreated; with true the whole chain is made.
    const auto missingParent = makePrivateFolder(deep);
    ASSERT_TRUE(missingParent);
    EXPECT_EQ(missingParent->kind, PrivateFolderFault::Kind::NotCreated);
    EXPECT_FALSE(makePrivateFolder(deep, true));
    EXPECT_EQ(mode(deep), 0700);

    const QString target = root() + QStringLiteral("/ziel");
    ASSERT_EQ(::mkdir(QFile::encodeName(target).constData(), 0755), 0);
    const QString link = root() + QStringLiteral("/verweis");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    const QString file = writeFile(root() + QStringLiteral("/datei"), "x");
    for (const QString& path : {link, file}) {
        const auto fault = makePrivateFolder(path);
        ASSERT_TRUE(fault) << path.toStdString();
        EXPECT_EQ(fault->kind, PrivateFolderFault::Kind::NotPrivate);
    }
    EXPECT_EQ(mode(target), 0755) << "a link's target is left alone";
}

} // namespace
