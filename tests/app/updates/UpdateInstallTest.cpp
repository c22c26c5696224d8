/*
 * Drives UpdateChecker::install from a signed release to its final state, against a loopback
 * server and a small fake installation made of shell scripts. A test usually serves an archive,
 * signs a release over its checksum, starts a checker built from settings(), and then looks at the
 * state reached, the folders left on disk and the number of quit calls. The successful path goes
 * on past the checker: its quit callback frees the host lock, a detached shell script swaps the
 * folders, and the new program reports its own start through a file. The last test runs that
 * script directly, without a checker.
 */
#include "app/updates/UpdateChecker.h"

#include "app/updates/LoopbackServer.h"
#include "app/updates/ReleaseFixture.h"
#include "platform/Paths.h"
#include "support/Async.h"
#include "support/Hermetic.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pontavo {
namespace {

using namespace std::chrono_literals;
using test::ArchiveEntry;
using test::file;
using test::folder;
using Kind = ArchiveEntry::Kind;

// Equal arguments give equal bytes, so the full update test can compare the installed marker with
// a fresh call byte by byte.
QByteArray marker(const QString& version, const QString& build) {
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), version}, {QStringLiteral("build"), build}}).toJson();
}

// A release folder "pontavo-2.0" whose program records where it was started from.
QList<ArchiveEntry> releaseEntries(const QString& version = QStringLiteral("2.0"), const QString& build = QStringLiteral("2")) {
    // The script writes the word "new" and its own $0, so the start file tells both which program
    // ran and from which path; the installed script writes "old" instead. The two arguments change
    // the marker alone, while the folder name stays the same. One folder entry ends in a slash and
    // the other does not, so extraction meets both spellings.
    return {folder(QStringLiteral("pontavo-2.0/")),
            file(QStringLiteral("pontavo-2.0/pontavo-install.json"), marker(version, build)),
            file(QStringLiteral("pontavo-2.0/pontavo"), "#!/bin/sh\necho \"new $0\" > \"$PONTAVO_TEST_STARTED\"\n", 0755),
            folder(QStringLiteral("pontavo-2.0/share")),
            file(QStringLiteral("pontavo-2.0/share/readme.txt"), "neu")};
}

// Gives each test an installed version 1.0 build 1 below root(), a server, a signing key and a
// quit callback that counts instead of ending the test process.
class UpdateInstallTest : public test::HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        installed = root() + QStringLiteral("/apps/Pontavo");
        // This path is not passed in settings(). The checks on it mean something only while it
        // matches the folder the checker derives from the install folder by itself.
        staged = root() + QStringLiteral("/apps/.Pontavo-update");
        started = root() + QStringLiteral("/started");
        lockPath = root() + QStringLiteral("/host.lock");
        // The swap script and the programs it starts inherit this variable, so it has to be set
        // before any of them runs.
        qputenv("PONTAVO_TEST_STARTED", QFile::encodeName(started));
        writeFile(installed + QStringLiteral("/pontavo-install.json"), marker(QStringLiteral("1.0"), QStringLiteral("1")));
        writeFile(installed + QStringLiteral("/pontavo"), "#!/bin/sh\necho \"old $0\" > \"$PONTAVO_TEST_STARTED\"\n");
        // The swap starts this file as a program again when it has to go back to the old host,
        // which needs the execute bit.
        QFile::setPermissions(installed + QStringLiteral("/pontavo"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Returns a new value on each call, so a test can change the time-out, the address or the quit
    // callback in its own copy before it builds the checker.
    UpdateSettings settings() {
        // A release names its archive relative to this address: "Pontavo-2.0.tar.gz" next to
        // /pontavo/version.json becomes /pontavo/Pontavo-2.0.tar.gz, the path serveRelease fills.
        return UpdateSettings{.builtInManifestURL = server.url(QStringLiteral("/pontavo/version.json")),
                              .publicKey = key.publicKey(),
                              .runningVersion = QStringLiteral("1.0"),
                              .runningBuild = QStringLiteral("1"),
                              .installFolder = installed,
                              .programName = QStringLiteral("pontavo"),
                              .lockPath = lockPath,
                              .swapWait = 10s,
                              .quit = [this] { ++quits; }};
    }

    // Serves the archive and returns a release for it, signed over its real checksum.
    HostRelease serveRelease(const QByteArray& archive, const QString& version = QStringLiteral("2.0"),
                             const QString& build = QStringLiteral("2")) {
        // The path is the same for any version passed in. Tests that need a delay or a stall set
        // it a second time after this call.
        server.set(QStringLiteral("/pontavo/Pontavo-2.0.tar.gz"), {.body = archive});
        // The signature covers the fields as they are now. A test that changes one afterwards has
        // to call signedRelease again, or the release fails at the signature and not at the check
        // it was meant for.
        return key.signedRelease({.version = version, .build = build, .dmg = QStringLiteral("Pontavo-2.0.tar.gz"),
                                  .sha256 = test::sha256Of(archive), .notes = QStringLiteral("Neu")});
    }

    // Gives a fixed text when the state is not Failed, so that a comparison in a test fails with a
    // readable message instead of following a null pointer.
    QString failure(const UpdateChecker& checker) {
        const auto* failed = std::get_if<UpdateChecker::Failed>(&checker.state());
        return failed ? failed->message : QStringLiteral("<not failed>");
    }

    // AllEntries together with Hidden also finds plain files and dot names, so a leftover of any
    // of these kinds counts.
    QStringList workFolders() const {
        return QDir(paths::tempDir()).entryList({QStringLiteral("host-update-*")}, QDir::AllEntries | QDir::Hidden);
    }

    test::LoopbackServer server;
    test::SigningKey key;
    ManualClock clock;
    QString installed, staged, started, lockPath;
    // Counted up by the callback in settings() through this. The checkers are locals of the tests,
    // so they are gone before this counter is.
    int quits = 0;
};

// Each row breaks one thing and must end in its own exact message, with no work folder, no staged
// copy, no quit call and no progress left over.
TEST_F(UpdateInstallTest, FailuresLeaveNothingBehind) {
    const QByteArray good = test::tarGz(releaseEntries());
    // Takes the list by value and appends the extra entry at the end, so the bad entry comes after
    // a complete, valid release and the refusal has to clear away whatever was unpacked before it.
    auto with = [](QList<ArchiveEntry> entries, ArchiveEntry extra) {
        entries << extra;
        return test::tarGz(entries);
    };
    const QString rejected = QStringLiteral("Das Update wurde abgelehnt: ");
    const QString refusedEntry = rejected + QStringLiteral("Das Archiv enthält einen unzulässigen Eintrag: ");

    struct Case {
        const char* name;
        QByteArray archive;
        // Left empty in rows whose fault lies in the archive; the loop then uses the release just
        // as serveRelease signed it.
        std::function<void(HostRelease&)> change;
        QString expected;
    };
    // serveRelease hashes the bytes it serves, so the damaged archives carry a matching checksum
    // and get as far as the unpacking. A gzip file ends in eight bytes, a CRC and a length;
    // dropping four leaves the compressed data whole but the trailer short, while half a file
    // breaks off in the data itself, hence two different messages. The row with another build has
    // 2.0 build 3 in its marker against an announced 2.0 build 2, so an equal version alone is not
    // enough.
    const Case cases[] = {
        {"checksum", good, [](HostRelease& r) { r.sha256 = QString(64, u'0'); },
         rejected + QStringLiteral("Die Prüfsumme der Datei stimmt nicht.")},
        {"checksum with a trailing blank", good, [](HostRelease& r) { r.sha256 += u' '; },
         rejected + QStringLiteral("Die Prüfsumme der Datei stimmt nicht.")},
        {"not an archive", "just some bytes, not gzip", {},
         rejected + QStringLiteral("Das Archiv ist beschädigt: Unrecognized archive format")},
        {"cut off inside the gzip checksum", good.chopped(4), {},
         rejected + QStringLiteral("Das Archiv ist beschädigt: die Datei endet vorzeitig")},
        {"cut off in its content", good.left(good.size() / 2), {},
         rejected + QStringLiteral("Das Archiv ist beschädigt: truncated gzip input")},
        {"absolute path", with(releaseEntries(), file(QStringLiteral("/tmp/evil"), "x")), {},
         refusedEntry + QStringLiteral("/tmp/evil")},
        {"climbing path", with(releaseEntries(), file(QStringLiteral("pontavo-2.0/../evil"), "x")), {},
         refusedEntry + QStringLiteral("pontavo-2.0/../evil")},
        {"symbolic link", with(releaseEntries(), {QStringLiteral("pontavo-2.0/link"), Kind::symlink, {}, QStringLiteral("/etc")}),
         {}, refusedEntry + QStringLiteral("pontavo-2.0/link")},
        {"hard link", with(releaseEntries(), {QStringLiteral("pontavo-2.0/hard"), Kind::hardlink, {}, QStringLiteral("pontavo-2.0/pontavo")}),
         {}, refusedEntry + QStringLiteral("pontavo-2.0/hard")},
        {"a second top folder", with(releaseEntries(), file(QStringLiteral("other/x"), "x")), {},
         refusedEntry + QStringLiteral("other/x")},
        {"no marker", test::tarGz({folder(QStringLiteral("p/")), file(QStringLiteral("p/pontavo"), "#!/bin/sh\n", 0755)}), {},
         rejected + QStringLiteral("Im .tar.gz liegt keine App.")},
        {"no program", test::tarGz({file(QStringLiteral("p/pontavo-install.json"), marker(QStringLiteral("2.0"), QStringLiteral("2")))}),
         {}, rejected + QStringLiteral("Im .tar.gz liegt keine App.")},
        {"unreadable marker", test::tarGz({file(QStringLiteral("p/pontavo-install.json"), "{"), file(QStringLiteral("p/pontavo"), "", 0755)}),
         {}, rejected + QStringLiteral("Die App ist nicht lesbar.")},
        {"forged signature", good, [](HostRelease& r) { r.notes = QStringLiteral("anders"); },
         rejected + QStringLiteral("Die Signatur gehört nicht zu Pontavo.")},
        {"marker of another build", test::tarGz(releaseEntries(QStringLiteral("2.0"), QStringLiteral("3"))), {},
         rejected + QStringLiteral("Die Version in der Datei entspricht nicht der angekündigten.")},
        {"download address of another scheme", good, [](HostRelease& r) { r.dmg = QStringLiteral("ftp://127.0.0.1/x.tar.gz"); },
         QStringLiteral("Der Download ist fehlgeschlagen: ungültige Adresse")},
        {"download answered with 404", good, [](HostRelease& r) { r.dmg = QStringLiteral("missing.tar.gz"); },
         QStringLiteral("Der Download ist fehlgeschlagen: Server antwortet nicht mit der Datei")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostRelease release = serveRelease(c.archive);
        if (c.change) {
            // The change goes in before the new signature. A wrong checksum or address is then
            // properly signed and reaches the check that the row is about.
            c.change(release);
            // Signed anew, except where the signature itself is what fails.
            if (QString::fromLatin1(c.name) != u"forged signature") release = key.signedRelease(release);
        }
        // A new checker for each row starts without the failed state of the row before; the disk
        // is shared, so a leftover would also show in later rows.
        UpdateChecker checker(clock, settings());
        test::runTask(checker.install(release));
        EXPECT_EQ(failure(checker).toStdString(), c.expected.toStdString());
        EXPECT_TRUE(workFolders().isEmpty()) << workFolders().join(u' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists(staged));
        EXPECT_FALSE(QFileInfo::exists(root() + QStringLiteral("/tmp/evil")));
        EXPECT_FALSE(QFileInfo::exists(root() + QStringLiteral("/apps/evil")));
        // A failed update must leave the running host up, so it is never asked to quit.
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(checker.downloadFraction(), std::nullopt);
    }
}

TEST_F(UpdateInstallTest, RefusesBeforeDownloadingOutsideAnInstallFolderOrForAnOlderRelease) {
    // Version 1.0 build 1 is exactly what settings() gives as running. The release is validly
    // signed and still refused, because an equal version does not count as newer.
    HostRelease same = serveRelease(test::tarGz(releaseEntries(QStringLiteral("1.0"), QStringLiteral("1"))),
                                    QStringLiteral("1.0"), QStringLiteral("1"));
    {
        UpdateChecker checker(clock, settings());
        test::runTask(checker.install(same));
        EXPECT_EQ(failure(checker).toStdString(), std::string("Das Update wurde abgelehnt: Die Version ist nicht neuer als die laufende."));
    }
    // A build tree has no marker: nothing is downloaded, no work folder made.
    QFile::remove(installed + QStringLiteral("/pontavo-install.json"));
    HostRelease newer = serveRelease(test::tarGz(releaseEntries()));
    // Counted just before the attempt, so the comparison below shows that install itself sent no
    // request, whatever came earlier.
    const int hits = server.hits(QStringLiteral("/pontavo/Pontavo-2.0.tar.gz"));
    UpdateChecker checker(clock, settings());
    test::runTask(checker.install(newer));
    EXPECT_EQ(failure(checker).toStdString(), std::string("Dieser Host läuft nicht aus einem Installationsordner und wird nicht ersetzt."));
    EXPECT_EQ(server.hits(QStringLiteral("/pontavo/Pontavo-2.0.tar.gz")), hits);
    EXPECT_TRUE(workFolders().isEmpty());
}

// While one installation runs, a second is ignored and a check that ends meanwhile does not
// take its progress off the screen.
TEST_F(UpdateInstallTest, OneInstallationAtATime) {
    const QByteArray archive = test::tarGz(releaseEntries());
    HostRelease release = serveRelease(archive);
    // The manifest answers after 200 ms and the archive after 400 ms, so the check ends while the
    // download is still waiting. In the other order the test would not reach the case it is about.
    server.set(QStringLiteral("/pontavo/Pontavo-2.0.tar.gz"), {.body = archive, .delay = 400ms});
    // It ends at the checksum, before any swap could start.
    release.sha256 = QString(64, u'0');
    release = key.signedRelease(release);
    // The manifest is built after the new signature because it carries the signed release.
    server.set(QStringLiteral("/pontavo/version.json"), {.body = test::manifestJson(release), .delay = 200ms});
    UpdateChecker checker(clock, settings());
    auto check = checker.check(false);
    auto first = checker.install(release);
    auto second = checker.install(release);
    // No event loop has run since the first call. The second can be ready here only if the first
    // marks the installation as running before it waits for anything, and the second returns at
    // once on seeing that.
    EXPECT_TRUE(second.isReady());
    ASSERT_TRUE(test::runUntil([&] { return check.isReady(); }));
    // The check found a newer release, yet the state must still be Installing.
    EXPECT_TRUE(std::holds_alternative<UpdateChecker::Installing>(checker.state()));
    ASSERT_TRUE(test::runUntil([&] { return first.isReady(); }));
    // One hit in total shows that the ignored call sent no request of its own.
    EXPECT_EQ(server.hits(QStringLiteral("/pontavo/Pontavo-2.0.tar.gz")), 1);
    EXPECT_EQ(failure(checker), QStringLiteral("Das Update wurde abgelehnt: Die Prüfsumme der Datei stimmt nicht."));
}

// The share that has arrived shows while the download runs; a server that goes quiet ends it in
// the time-out, and nothing of the download is left.
TEST_F(UpdateInstallTest, DownloadProgressAndAStalledDownload) {
    // The added 200,000 bytes make the body large enough for a share to arrive before the server
    // stalls. The content does not matter, as the download never completes.
    const QByteArray archive = test::tarGz(releaseEntries()) + QByteArray(200'000, 'x');
    HostRelease release = serveRelease(archive);
    server.set(QStringLiteral("/pontavo/Pontavo-2.0.tar.gz"), {.body = archive, .stallAfterHeaders = true});
    UpdateSettings s = settings();
    // Far below the 10 s that runTask is given, so the checker's own time-out is what ends the
    // download.
    s.downloadTimeout = 500ms;
    UpdateChecker checker(clock, s);
    QList<std::optional<double>> fractions;
    // Connected before install starts, so the first change is not missed.
    QObject::connect(&checker, &UpdateChecker::downloadFractionChanged,
                     [&] { fractions << checker.downloadFraction(); });
    test::runTask(checker.install(release), 10s);
    EXPECT_EQ(failure(checker), QStringLiteral("Zeitüberschreitung bei der Anforderung."));
    // At least one share and the closing empty value, which the loop below leaves out.
    ASSERT_GE(fractions.size(), 2);
    for (qsizetype i = 0; i + 1 < fractions.size(); ++i) {
        // An empty value may come only at the very end; asserting this first also keeps the
        // dereference below valid.
        ASSERT_TRUE(fractions[i].has_value());
        EXPECT_GT(*fractions[i], 0.0);
        EXPECT_LE(*fractions[i], 0.5); // half the file was sent
    }
    EXPECT_EQ(fractions.last(), std::nullopt);
    EXPECT_TRUE(workFolders().isEmpty());
}

// The peak resident memory of this process since `resetOwnPeak`, in bytes.
bool resetOwnPeak() {
    // Writing 5 sets the kernel's peak back to the present size, so memory used by earlier tests
    // in this process does not hide the growth measured later.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}
// Returns -1 when the status file cannot be opened or has no such line.
qint64 ownPeak() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The kernel gives kibibytes: from "VmHWM: 12345 kB" the label is cut, the first word
        // 12345 is taken, and the result is 12,641,280.
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// A server on a thread of its own sends as fast as the network takes it, whatever the main
// thread is doing: the download must go to disk without piling up in memory.
TEST_F(UpdateInstallTest, AFastDownloadGoesToDiskThroughABoundedBuffer) {
    // 1,073,741,824 bytes, eight times the growth allowed at the end, so a download held in memory
    // cannot pass.
    constexpr qint64 kSize = qint64(1) << 30;
    std::promise<QUrl> address;
    QEventLoop* serverLoop = nullptr;
    // The loop and the server are created inside the thread, so the server's sockets are handled
    // there even while the main thread is busy writing.
    std::thread serving([&] {
        QEventLoop loop;
        test::LoopbackServer fast;
        fast.set(QStringLiteral("/pontavo/Pontavo-2.0.tar.gz"), {.stream = kSize});
        // Stored before the promise is fulfilled. The main thread reads the pointer after get()
        // has returned, which orders the two accesses without a lock.
        serverLoop = &loop;
        address.set_value(fast.url(QStringLiteral("/pontavo/version.json")));
        loop.exec();
    });
    UpdateSettings s = settings();
    s.builtInManifestURL = address.get_future().get();
    // The signature is valid but the checksum cannot match, so the whole file is downloaded and
    // the attempt ends there, with nothing to unpack.
    const HostRelease release =
        key.signedRelease({.version = QStringLiteral("2.0"), .build = QStringLiteral("2"),
                           .dmg = QStringLiteral("Pontavo-2.0.tar.gz"), .sha256 = QString(64, u'a'), .notes = {}});
    UpdateChecker checker(clock, s);
    ASSERT_TRUE(resetOwnPeak());
    const qint64 before = ownPeak();
    test::runTask(checker.install(release), 120s);
    const qint64 growth = ownPeak() - before;
    // The loop belongs to the serving thread, so the call is queued and runs there. The join must
    // follow before the captured locals go out of scope.
    QMetaObject::invokeMethod(serverLoop, [serverLoop] { serverLoop->quit(); });
    serving.join();
    EXPECT_EQ(failure(checker), QStringLiteral("Das Update wurde abgelehnt: Die Prüfsumme der Datei stimmt nicht."));
    EXPECT_LT(growth, qint64(128) << 20);
}

TEST_F(UpdateInstallTest, AFullUpdateEndsWithTheNewHostRunningInPlace) {
    // A staged copy of an earlier attempt, which must not mix into this one.
    writeFile(staged + QStringLiteral("/stale.txt"), "alt");
    // The old host holds its lock until it has ended.
    const int lock = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock belongs to this open file, so the swap script, opening the file itself, has to
    // wait. O_CLOEXEC keeps child processes from inheriting the descriptor; an inherited copy
    // would hold the lock even after quit closes this one.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    const QByteArray archive = test::tarGz(releaseEntries());
    HostRelease release = serveRelease(archive);
    release.sha256 = release.sha256.toUpper(); // either case is accepted
    // Signed again because the signature covers the checksum as text, and its letters have just
    // changed case.
    release = key.signedRelease(release);
    UpdateSettings s = settings();
    // Closing the descriptor frees the lock, as the end of a real host process would, and lets the
    // waiting script go on.
    s.quit = [&] {
        ++quits;
        ::close(lock);
    };
    UpdateChecker checker(clock, s);
    QStringList progress;
    // Collects the progress texts in order; states other than Installing are left out.
    QObject::connect(&checker, &UpdateChecker::stateChanged, [&] {
        if (const auto* i = std::get_if<UpdateChecker::Installing>(&checker.state())) progress << i->progress;
    });
    test::runTask(checker.install(release));
    EXPECT_EQ(progress.join(u'|').toStdString(), "Lade Version 2.0 …|Prüfe den Download …|Kopiere die neue Version …|Starte neu …")
        << failure(checker).toStdString();
    EXPECT_EQ(quits, 1);

    // The script works on after the install task has ended, so the start of the new program has to
    // be waited for.
    ASSERT_TRUE(test::runUntil([&] { return QFileInfo::exists(started); }, 15s));
    // The condition never holds, so this is a plain wait. The shell creates the start file before
    // echo writes to it, and the pause lets the text arrive.
    test::runUntil([] { return false; }, 100ms);
    QFile startedFile(started);
    ASSERT_TRUE(startedFile.open(QIODevice::ReadOnly));
    // The path must be the installed one: the program is started after the move, not from the
    // staged folder.
    EXPECT_EQ(startedFile.readAll().trimmed(), ("new " + installed + QStringLiteral("/pontavo")).toUtf8());
    QFile newMarker(installed + QStringLiteral("/pontavo-install.json"));
    ASSERT_TRUE(newMarker.open(QIODevice::ReadOnly));
    EXPECT_EQ(newMarker.readAll(), marker(QStringLiteral("2.0"), QStringLiteral("2")));
    EXPECT_TRUE(QFileInfo::exists(installed + QStringLiteral("/share/readme.txt")));
    EXPECT_FALSE(QFileInfo::exists(installed + QStringLiteral("/stale.txt")));
    // The old folder is moved aside under this name during the swap and must be gone once the new
    // host is in place.
    EXPECT_FALSE(QFileInfo::exists(installed + QStringLiteral(".old")));
    EXPECT_FALSE(QFileInfo::exists(staged));
    EXPECT_TRUE(workFolders().isEmpty());
}

// Run on its own: the old host is the installed folder's program, the staged copy may be
// missing and the old host may not end in time.
TEST_F(UpdateInstallTest, TheSwapNeverLeavesTheUserWithoutAHost) {
    // With -c, the word after the script becomes $0, so lockPath is $1, then follow the staged
    // folder, the install folder, the program name and the seconds to wait as $5. The order has to
    // match what swapScript() reads.
    auto runScript = [&](const QString& stagedPath, int waitSeconds) {
        QProcess sh;
        sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), swapScript(), QStringLiteral("sh"), lockPath, stagedPath,
                                              installed, QStringLiteral("pontavo"), QString::number(waitSeconds)});
        EXPECT_TRUE(sh.waitForFinished(20'000));
        return sh.exitCode();
    };

    // The staged copy cannot be moved in: the old host is put back and started again.
    runScript(root() + QStringLiteral("/apps/.missing"), 5);
    // Nobody holds the lock in this first run, so the script reaches the move without waiting and
    // fails there.
    ASSERT_TRUE(test::runUntil([&] { return QFileInfo::exists(started); }, 10s));
    test::runUntil([] { return false; }, 100ms);
    QFile startedFile(started);
    ASSERT_TRUE(startedFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(startedFile.readAll().trimmed(), ("old " + installed + QStringLiteral("/pontavo")).toUtf8());
    EXPECT_TRUE(QFileInfo::exists(installed + QStringLiteral("/pontavo-install.json")));
    EXPECT_FALSE(QFileInfo::exists(installed + QStringLiteral(".old")));
    // Removed so that the last check of this test can tell whether the second run started
    // anything.
    QFile::remove(started);

    // An old host that does not end in time keeps running as it is: nothing is touched.
    writeFile(staged + QStringLiteral("/pontavo-install.json"), "{}");
    const int lock = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // The lock stays held for the whole run, so the wait of one second runs out and the script
    // reports it with exit code 1.
    EXPECT_EQ(runScript(staged, 1), 1);
    ::close(lock);
    EXPECT_TRUE(QFileInfo::exists(staged + QStringLiteral("/pontavo-install.json")));
    EXPECT_TRUE(QFileInfo::exists(installed + QStringLiteral("/pontavo")));
    // Starting a second host beside the one still running would be wrong, so no start file may
    // appear.
    EXPECT_FALSE(QFileInfo::exists(started));
}

} // namespace
} // namespace pontavo
