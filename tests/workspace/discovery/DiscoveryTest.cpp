/*
 * Checks how agent transcripts, Xcode conversations and the session ids stored in the defaults are
 * combined into lists of projects and sessions. A test writes transcripts below the home folder
 * with chosen modification times, makes their ids known through chat or markHostCreated, and
 * compares the result of ProjectSummary::load with the expected list. Later tests change files
 * between loads to see that kept results follow the disk. Caches, the defaults and the
 * availability of FolderWatch outlive a single load, so they have to be reset where a test depends
 * on their state.
 */
#include "workspace/discovery/ProjectDiscovery.h"

#include "platform/Defaults.h"
#include "platform/Files.h"
#include "platform/FolderWatch.h"
#include "support/Async.h"
#include "support/Hermetic.h"
#include "support/SpecialFiles.h"
#include "support/TranscriptFixture.h"
#include "workspace/xcode/XcodeChatFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <ostream>

namespace pontavo {
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stand in the
// namespace of their types. Without them a failed comparison would not print the fields in this
// readable form.
void PrintTo(const SessionSummary& s, std::ostream* os) {
    *os << "{" << qPrintable(s.id) << " | " << qPrintable(s.title) << " | "
        << qPrintable(s.lastActivity.toString(Qt::ISODateWithMs)) << " | " << qPrintable(s.fileURL) << "}";
}
void PrintTo(const ProjectSummary& p, std::ostream* os) {
    *os << "{" << qPrintable(p.path) << ": ";
    for (const auto& s : p.sessions) {
        PrintTo(s, os);
        *os << " ";
    }
    *os << "}";
}
} // namespace pontavo

using namespace pontavo;
using namespace pontavo::test;
namespace tx = pontavo::test::transcript;

namespace {

// Fixed and in UTC, so expected dates depend neither on the clock nor on the time zone of the
// machine.
const QDateTime kBase = QDateTime(QDate(2025, 6, 1), QTime(10, 0), Qt::UTC);

// Gives each test cleared caches and helpers that write the two sources, transcripts and
// conversations. The helpers take the same folder, id and minute as session(), so a written file
// and its expected summary are easy to pair.
class DiscoveryTest : public HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        // The caches are not tied to a fixture object, so listings from an earlier test could
        // otherwise show up in this one.
        ProjectSummary::clearCaches();
    }

    QString projects() const {
        return home() + QStringLiteral("/Library/Developer/Xcode/CodingAssistant/ClaudeAgentConfig/projects");
    }

    // A transcript in the agent folder `folder`, modified at kBase + `minute` minutes.
    QString transcript(const QString& folder, const QString& id, const QByteArray& content, int minute = 0) {
        const QString path = writeFile(projects() + u'/' + folder + u'/' + id + QStringLiteral(".jsonl"), content);
        // Has to follow the write, which sets the modification time to now. Minute 2, for example,
        // gives 10:02 UTC.
        setModified(path, kBase.addSecs(minute * 60));
        return path;
    }

    static void setModified(const QString& path, const QDateTime& when) {
        QFile f(path);
        // The ASSERT macros return from this function only; a failure is recorded, but the calling
        // test goes on.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
    }

    // Writes an Xcode conversation for the session, which makes a transcript of the same id count.
    // The name has three cases: nullopt writes no metadata file, an empty string writes one with
    // an empty name, and other text names the chat. A later call with nullopt leaves an earlier
    // metadata file in place.
    void chat(const QString& sessionID, std::optional<QString> name) {
        const QString dir = home() + QStringLiteral("/Library/Developer/Xcode/UserData/CodingAssistant/ws/") + sessionID;
        writeFile(dir + QStringLiteral("/conversation.plist"),
                  xcodechat::conversationPlist(xcodechat::agentJson(sessionID)));
        if (name) writeFile(dir + QStringLiteral("/metadata.plist"), xcodechat::metadataNamed(*name));
    }

    static QByteArray userLine(const QString& text, const QString& cwd = QStringLiteral("/Users/me/App")) {
        // The uuid takes the first eight characters of the text, so "Text des Nutzers" gives
        // "u-Text des". Texts with the same start share a uuid.
        auto line = tx::user(QStringLiteral("u-") + text.left(8), text);
        line.cwd = cwd;
        return line.json();
    }

    // Builds the summary expected for a file from transcript(). It leaves fileSize unset; tests
    // concerned with the size compare that member themselves.
    SessionSummary session(const QString& folder, const QString& id, const QString& title, int minute) const {
        return SessionSummary{id, title, kBase.addSecs(minute * 60),
                              projects() + u'/' + folder + u'/' + id + QStringLiteral(".jsonl")};
    }
};

// Each id stands for one rule, and the minutes give the expected order, newest first. A transcript
// is listed when its id belongs to a conversation or a host session and a title can be settled for
// it.
TEST_F(DiscoveryTest, OnlyXcodeConversationsAndHostSessionsCount) {
    const QString f = QStringLiteral("-Users-me-App");
    // The conversation is aaaa and the transcript AAAA: ids match regardless of case, the summary
    // keeps the spelling of the file name, and the name from Xcode wins over the user's text.
    chat(QStringLiteral("aaaa"), QStringLiteral("Name aus Xcode"));
    chat(QStringLiteral("bbbb"), std::nullopt);
    // An empty name is still a name: cccc is listed with an empty title, and the text in its
    // transcript is not used instead.
    chat(QStringLiteral("cccc"), QString());
    chat(QStringLiteral("gggg"), std::nullopt);
    chat(QStringLiteral("notes"), std::nullopt);
    SessionSummary::markHostCreated(QStringLiteral("DDDD"));
    SessionSummary::markHostCreated(QStringLiteral("ffff"));

    transcript(f, QStringLiteral("AAAA"), userLine(QStringLiteral("Text des Nutzers")), 1);
    {
        // The title search passes over the sidechain line, the assistant line and the command
        // marker, then trims the fourth line to "Echter Titel".
        auto side = tx::user(QStringLiteral("s"), QStringLiteral("Nebenstrang"));
        side.sidechain = true;
        transcript(f, QStringLiteral("bbbb"),
                   side.json() + tx::assistant(QStringLiteral("x"), QStringLiteral("Antwort")).json() +
                       userLine(QStringLiteral("<command-name>/clear</command-name>")) +
                       userLine(QStringLiteral("  \n Echter Titel \n\n")),
                   2);
    }
    transcript(f, QStringLiteral("cccc"), userLine(QStringLiteral("Wird nicht gebraucht")), 3);
    // Marked as DDDD above, so host ids match regardless of case too. The text has 202 characters,
    // of which the title keeps the first 80.
    transcript(f, QStringLiteral("dddd"),
               userLine(QString(200, u'x') + QStringLiteral("yz")), 4);
    // Neither a conversation nor a host session, so it is left out although it is the newest file.
    transcript(f, QStringLiteral("eeee"), userLine(QStringLiteral("Fremde Sitzung")), 9);
    // Known as a host session, but its only text is a marker. Without a title it is not listed.
    transcript(f, QStringLiteral("ffff"), userLine(QStringLiteral("<system>nur Marker</system>")), 5);
    // The first text block is blank and the second has text, yet the expected list omits this
    // session: the later block does not supply a title.
    transcript(f, QStringLiteral("gggg"),
               tx::user(QStringLiteral("g"), QJsonArray{tx::text(QStringLiteral("   ")), tx::text(QStringLiteral("später"))})
                   .json(),
               6);
    // The id notes has a conversation, so only the upper-case extension keeps this file out. The
    // .bak copy likewise fails on its ending.
    writeFile(projects() + u'/' + f + QStringLiteral("/notes.JSONL"), userLine(QStringLiteral("Groß")));
    writeFile(projects() + u'/' + f + QStringLiteral("/aaaa.jsonl.bak"), userLine(QStringLiteral("Kopie")));

    const QList<ProjectSummary> expected = {ProjectSummary{
        QStringLiteral("/Users/me/App"),
        {session(f, QStringLiteral("dddd"), QString(80, u'x'), 4),
         session(f, QStringLiteral("cccc"), QString(), 3),
         session(f, QStringLiteral("bbbb"), QStringLiteral("Echter Titel"), 2),
         session(f, QStringLiteral("AAAA"), QStringLiteral("Name aus Xcode"), 1)}}};
    EXPECT_EQ(ProjectSummary::load(), expected);
    // The caches are not cleared after the direct load, so this also checks that a repeated load
    // gives an equal result.
    EXPECT_EQ(runTask(loadProjectSummaries()), expected);
}

// All three ids count as host sessions, so the fifo and the device are left out because of what
// they are and not because their ids are unknown.
TEST_F(DiscoveryTest, HeadsSkipAByteOrderMarkAndPassOverFifosAndDevices) {
    const QString f = QStringLiteral("-Users-me-App");
    for (const char* id : {"bom", "fifo", "zero"}) SessionSummary::markHostCreated(QString::fromLatin1(id));
    // These three bytes are the UTF-8 byte order mark. Left in front of the first line they would
    // keep it from parsing as JSON, and this file has no other line to take a title from.
    transcript(f, QStringLiteral("bom"), "\xEF\xBB\xBF" + userLine(QStringLiteral("Mit Marke")), 1);
    const QString folder = projects() + u'/' + f;
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never
    // reaches an end. Reading either like a regular file could hold up the whole load.
    ASSERT_TRUE(makeFifo(folder + QStringLiteral("/fifo.jsonl")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), folder + QStringLiteral("/zero.jsonl")));

    QList<ProjectSummary> found;
    EXPECT_TRUE(returnsDespiteFifo(folder + QStringLiteral("/fifo.jsonl"), [&] { found = ProjectSummary::load(); }));
    const QList<ProjectSummary> expected = {
        ProjectSummary{QStringLiteral("/Users/me/App"), {session(f, QStringLiteral("bom"), QStringLiteral("Mit Marke"), 1)}}};
    EXPECT_EQ(found, expected);
}

TEST_F(DiscoveryTest, ProjectsTakeTheirPathFromTheHeadsAndSortNewestFirst) {
    // None of the conversations has a name, so the titles below come from the transcripts.
    for (const char* id : {"p1", "p2", "p3", "p4", "p5", "p6"}) chat(QString::fromLatin1(id), std::nullopt);

    // No session names a working directory: no project.
    auto noCwd = tx::user(QStringLiteral("n"), QStringLiteral("Ohne Ordner"));
    // At minute 50 this is the newest file, so it would come first if a folder without a working
    // directory were listed.
    transcript(QStringLiteral("none"), QStringLiteral("p1"), noCwd.json(), 50);
    // The working directory may come from a line before the title, even a sidechain one.
    auto early = tx::assistant(QStringLiteral("a"), QStringLiteral("x"));
    early.cwd = QStringLiteral("/Users/me/Old");
    early.sidechain = true;
    transcript(QStringLiteral("old"), QStringLiteral("p2"), early.json() + noCwd.json(), 10);
    // An empty working directory still makes a project.
    auto empty = tx::user(QStringLiteral("e"), QStringLiteral("Leerer Pfad"));
    // Goes through extra because Line leaves out an empty cwd member.
    empty.extra = QJsonObject{{QStringLiteral("cwd"), QString()}};
    transcript(QStringLiteral("empty"), QStringLiteral("p3"), empty.json(), 20);
    // Two agent folders naming the same directory stay two projects.
    transcript(QStringLiteral("same-a"), QStringLiteral("p4"), userLine(QStringLiteral("A"), QStringLiteral("/same")), 30);
    transcript(QStringLiteral("same-b"), QStringLiteral("p5"), userLine(QStringLiteral("B"), QStringLiteral("/same")), 40);
    // Older than every other session here, but listed within the second project: sessions are
    // sorted inside their folder first.
    transcript(QStringLiteral("same-b"), QStringLiteral("p6"), userLine(QStringLiteral("C"), QStringLiteral("/same")), 5);
    writeFile(projects() + QStringLiteral("/stray.jsonl"), userLine(QStringLiteral("Datei")));

    // Projects follow their newest session: same-b with 40, same-a with 30, empty with 20 and old
    // with 10. The session at minute 5 does not pull same-b down.
    const QList<ProjectSummary> expected = {
        {QStringLiteral("/same"), {session(QStringLiteral("same-b"), QStringLiteral("p5"), QStringLiteral("B"), 40),
                                   session(QStringLiteral("same-b"), QStringLiteral("p6"), QStringLiteral("C"), 5)}},
        {QStringLiteral("/same"), {session(QStringLiteral("same-a"), QStringLiteral("p4"), QStringLiteral("A"), 30)}},
        {QString(), {session(QStringLiteral("empty"), QStringLiteral("p3"), QStringLiteral("Leerer Pfad"), 20)}},
        {QStringLiteral("/Users/me/Old"), {session(QStringLiteral("old"), QStringLiteral("p2"), QStringLiteral("Ohne Ordner"), 10)}},
    };
    EXPECT_EQ(ProjectSummary::load(), expected);
}

// Six sessions share one modification time, so the sort has nothing to tell them apart and must
// leave them in the order in which the folder was listed.
TEST_F(DiscoveryTest, EqualDatesKeepTheListingOrder) {
    const QString f = QStringLiteral("app");
    QStringList ids;
    for (int i = 0; i < 6; ++i) {
        ids << QStringLiteral("s%1").arg(i);
        SessionSummary::markHostCreated(ids.last());
        transcript(f, ids.last(), userLine(ids.last()), 7);
    }
    QStringList listed;
    // The expected order is taken from the listing itself, since a file system need not return s0
    // to s5 in that order.
    for (const QString& name : folderEntryNames(projects() + u'/' + f)) listed << splitExtension(name).stem;
    const auto result = ProjectSummary::load();
    ASSERT_EQ(result.size(), 1);
    QStringList order;
    for (const auto& s : result.first().sessions) order << s.id;
    EXPECT_EQ(order, listed);
}

TEST_F(DiscoveryTest, HeadIsReadInChunksUpToItsLimit) {
    // The record's content is a plain string, so "type" with its quotes occurs once.
    // QByteArray::replace changes every occurrence, and a content block would bring a second one
    // and with it a second cwd.
    const QByteArray cwdLine = tx::assistant(QStringLiteral("c"), QStringLiteral("x")).json().replace(
        "\"type\"", "\"cwd\":\"/work\",\"type\"");
    // One long valid line that holds neither a title nor a working directory; it only moves what
    // follows further into the file.
    const auto filler = [](qsizetype bytes) {
        return "{\"type\":\"assistant\",\"pad\":\"" + QByteArray(bytes, 'p') + "\"}\n";
    };
    struct Case { const char* name; QByteArray content; SessionSummary::Head expected; };
    // The first two cases lie on either side of the limit: 20 << 20 is 20 MiB, so the title behind
    // it is found, while 33 << 20 puts it past 32 MiB and leaves only the directory read before.
    // Lines that are blank, broken or no JSON object are skipped. A last line without its line
    // feed counts as unfinished, so neither its title nor its directory is taken.
    const std::vector<Case> cases = {
        {"title after several chunks", cwdLine + filler(20 << 20) + userLine(QStringLiteral("Spät")),
         {QStringLiteral("Spät"), QStringLiteral("/work")}},
        {"title beyond 32 MiB", cwdLine + filler(33 << 20) + userLine(QStringLiteral("Zu spät")),
         {std::nullopt, QStringLiteral("/work")}},
        {"bad and blank lines", "\n{kaputt\n[1,2]\n\"text\"\n" + userLine(QStringLiteral("Gut"), QStringLiteral("/w")),
         {QStringLiteral("Gut"), QStringLiteral("/w")}},
        {"last line without line feed", userLine(QStringLiteral("Ohne Ende")).chopped(1), {}},
        {"first facts win", userLine(QStringLiteral("Erst"), QStringLiteral("/a")) + userLine(QStringLiteral("Dann"), QStringLiteral("/b")),
         {QStringLiteral("Erst"), QStringLiteral("/a")}},
    };
    for (const auto& c : cases) {
        // Every case writes to the same path, so a head remembered by path alone would give the
        // answer of the case before.
        const QString path = writeFile(root() + QStringLiteral("/head.jsonl"), c.content);
        EXPECT_EQ(SessionSummary::readHead(path), c.expected) << c.name;
    }
    // A file that does not exist gives an empty head, not an error.
    EXPECT_EQ(SessionSummary::readHead(root() + QStringLiteral("/missing.jsonl")), SessionSummary::Head{});
}

TEST_F(DiscoveryTest, ChangedFilesAreReadAgain) {
    const QString f = QStringLiteral("app");
    chat(QStringLiteral("s1"), std::nullopt);
    const QString path = transcript(f, QStringLiteral("s1"), userLine(QStringLiteral("<marker/>")), 1);
    // The conversation is known, but a marker gives no title. The folder then has no session to
    // show and the project is absent as well.
    EXPECT_TRUE(ProjectSummary::load().isEmpty());

    tx::append(path, userLine(QStringLiteral("Jetzt mit Titel")));
    // Moves the time from minute 1 to minute 2, so the file differs from the one read before in
    // both size and time.
    setModified(path, kBase.addSecs(120));
    auto result = ProjectSummary::load();
    ASSERT_EQ(result.size(), 1);
    EXPECT_EQ(result.first().sessions.first().title, QStringLiteral("Jetzt mit Titel"));
    EXPECT_EQ(result.first().sessions.first().fileSize, QFileInfo(path).size());

    // A new name in Xcode replaces the text title at once.
    chat(QStringLiteral("s1"), QStringLiteral("Umbenannt"));
    result = ProjectSummary::load();
    ASSERT_EQ(result.size(), 1);
    EXPECT_EQ(result.first().sessions.first().title, QStringLiteral("Umbenannt"));

    // The size comes from this listing's look, not from the head read before.
    tx::append(path, userLine(QStringLiteral("Noch eine Zeile")));
    // The conversation's name still gives the title here, so the size has to be refreshed even
    // though the title does not depend on the transcript's text.
    result = ProjectSummary::load();
    ASSERT_EQ(result.size(), 1);
    EXPECT_EQ(result.first().sessions.first().fileSize, QFileInfo(path).size());
}

// Folder modification times, to the nanosecond.
timespec folderTime(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    return st.st_mtim;
}
void setFolderTime(const QString& path, timespec when) {
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time. Nanoseconds are kept, so a time from folderTime can be put back exactly.
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}
// Every folder below `root` as last changed `minutesAgo`, so that scans keep their listings.
// Times only move on: a later call takes fewer minutes.
void ageFolders(const QString& root, int minutesAgo) {
    // Visits the folders below root but not root itself. With 60 minutes a folder gets the current
    // time minus 3600 seconds; a later call with 30 gives it a newer time, which shows as a
    // change.
    QDirIterator folders(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (folders.hasNext()) setFolderTime(folders.next(), timespec{std::time(nullptr) - 60 * minutesAgo, 0});
}

QStringList titles(const QList<ProjectSummary>& projects) {
    QStringList out;
    for (const auto& p : projects)
        for (const auto& s : p.sessions) out << s.title;
    // Sorted by text, so the comparisons do not depend on dates or listing order.
    out.sort();
    return out;
}

// Loads repeatedly without clearing the caches. Folders are aged before the first two loads so
// that their listings may be kept, and each later load must still show what was added, renamed or
// removed.
TEST_F(DiscoveryTest, KeptListingsFollowEveryChangeOfTheirFolders) {
    // All five conversations exist from the start; a session shows up only once its transcript is
    // written.
    for (const char* id : {"s1", "s2", "s3", "s4", "s5"}) chat(QString::fromLatin1(id), QStringLiteral("Chat %1").arg(id));
    const QString s1 = transcript(QStringLiteral("app"), QStringLiteral("s1"), userLine(QStringLiteral("eins")), 1);
    // Freshly written folders would not have their listings kept, and the next steps would then
    // test nothing but plain rescans.
    ageFolders(home(), 60);
    EXPECT_EQ(titles(ProjectSummary::load()), QStringList{QStringLiteral("Chat s1")});

    // An added transcript, a renamed conversation and a new project folder.
    transcript(QStringLiteral("app"), QStringLiteral("s2"), userLine(QStringLiteral("zwei")), 2);
    chat(QStringLiteral("s1"), QStringLiteral("Umbenannt"));
    transcript(QStringLiteral("other"), QStringLiteral("s3"), userLine(QStringLiteral("drei")), 3);
    // Thirty minutes ago is newer than the sixty set before, so the kept listings are out of date,
    // yet old enough for the new ones to be kept in turn.
    ageFolders(home(), 30);
    EXPECT_EQ(titles(ProjectSummary::load()),
              (QStringList{QStringLiteral("Chat s2"), QStringLiteral("Chat s3"), QStringLiteral("Umbenannt")}));

    // A removed transcript and a removed conversation.
    QFile::remove(s1);
    // The transcript of s3 stays in its folder. The session goes because its conversation does,
    // although nothing changed in the project folder.
    QDir(home() + QStringLiteral("/Library/Developer/Xcode/UserData/CodingAssistant/ws/s3")).removeRecursively();
    EXPECT_EQ(titles(ProjectSummary::load()), QStringList{QStringLiteral("Chat s2")});

    // A folder changed just before a scan may change again within one tick of its clock, so
    // that its time stays the same: its listing is not kept.
    const QString fresh = projects() + QStringLiteral("/fresh");
    transcript(QStringLiteral("fresh"), QStringLiteral("s4"), userLine(QStringLiteral("vier")), 4);
    // Taken after s4 is written and put back after s5 is added, so the folder's time is the same
    // at both loads. Only a listing that was not kept lets s5 appear.
    const timespec sameTick = folderTime(fresh);
    EXPECT_EQ(titles(ProjectSummary::load()), (QStringList{QStringLiteral("Chat s2"), QStringLiteral("Chat s4")}));
    transcript(QStringLiteral("fresh"), QStringLiteral("s5"), userLine(QStringLiteral("fünf")), 5);
    setFolderTime(fresh, sameTick);
    EXPECT_EQ(titles(ProjectSummary::load()),
              (QStringList{QStringLiteral("Chat s2"), QStringLiteral("Chat s4"), QStringLiteral("Chat s5")}));
}

// "folder/id title" of every session, and whether each one's size and time are the file's now.
QStringList sessionsOnDisk(const QList<ProjectSummary>& projects) {
    QStringList out;
    for (const auto& p : projects) {
        for (const auto& s : p.sessions) {
            // QFileInfo follows links for size and time, so a linked transcript is compared with
            // its target. The folder name still comes from the path as given, which yields
            // "linked/s7 sieben" for a linked folder.
            const QFileInfo file(s.fileURL);
            EXPECT_EQ(s.fileSize, file.size()) << qPrintable(s.fileURL);
            EXPECT_EQ(s.lastActivity, file.lastModified()) << qPrintable(s.fileURL);
            out << file.dir().dirName() + u'/' + s.id + u' ' + s.title;
        }
    }
    out.sort();
    return out;
}

// Runs one series of changes twice, with the folder watch and without it, and loads after each
// change. The caches are kept within a series, so a change that goes unnoticed leaves an old list
// behind.
TEST_F(DiscoveryTest, EveryChangeIsSeenByTheNextLoadWithOrWithoutTheWatch) {
    const QString app = projects() + QStringLiteral("/app");
    const QString conversations = home() + QStringLiteral("/Library/Developer/Xcode/UserData/CodingAssistant");
    auto line = [](const char* text) { return userLine(QString::fromUtf8(text), QStringLiteral("/w")); };
    // One change to the disk or the defaults, and the full sorted list expected after it.
    struct Step {
        const char* change;
        std::function<void()> apply;
        QStringList expected;
    };
    // The steps build on each other: each starts from what the previous ones left, so moving,
    // adding or removing one alters the lists expected after it. Some expect the same list as
    // before on purpose. Appending to c1 changes no title, but sessionsOnDisk then checks the new
    // size and time.
    const std::vector<Step> steps = {
        {"new transcript", [&] { transcript("app", "s2", line("zwei"), 2); },
         {"app/c1 Erster Name", "app/s2 zwei"}},
        {"append that gives a title", [&] { tx::append(app + "/s1.jsonl", line("eins")); },
         {"app/c1 Erster Name", "app/s1 eins", "app/s2 zwei"}},
        {"append to a titled transcript", [&] { tx::append(app + "/c1.jsonl", line("mehr")); },
         {"app/c1 Erster Name", "app/s1 eins", "app/s2 zwei"}},
        {"renamed transcript", [&] { ASSERT_TRUE(QFile::rename(app + "/s2.jsonl", app + "/s3.jsonl")); },
         {"app/c1 Erster Name", "app/s1 eins", "app/s3 zwei"}},
        {"removed transcript", [&] { ASSERT_TRUE(QFile::remove(app + "/s3.jsonl")); },
         {"app/c1 Erster Name", "app/s1 eins"}},
        {"new project folder", [&] { transcript("other", "s4", line("vier"), 4); },
         {"app/c1 Erster Name", "app/s1 eins", "other/s4 vier"}},
        {"renamed project folder", [&] { ASSERT_TRUE(QDir(projects()).rename("other", "moved")); },
         {"app/c1 Erster Name", "app/s1 eins", "moved/s4 vier"}},
        {"new transcript in the renamed folder", [&] { transcript("moved", "s5", line("fünf"), 5); },
         {"app/c1 Erster Name", "app/s1 eins", "moved/s4 vier", "moved/s5 fünf"}},
        {"removed project folder", [&] { ASSERT_TRUE(QDir(projects() + "/moved").removeRecursively()); },
         {"app/c1 Erster Name", "app/s1 eins"}},
        {"linked project folder", [&] {
             transcript("one", "s7", line("sieben"), 7);
             // Moves the folder out of the projects folder and links it back, so its transcripts
             // are reached only through the link. Both paths are absolute, so the QDir's own path
             // plays no part.
             ASSERT_TRUE(QDir(projects() + "/one").rename(projects() + "/one", root() + "/one"));
             ASSERT_TRUE(QFile::link(root() + "/one", projects() + "/linked"));
         },
         {"app/c1 Erster Name", "app/s1 eins", "linked/s7 sieben"}},
        {"relinked project folder", [&] {
             writeFile(root() + "/two/s8.jsonl", line("acht"));
             // The link keeps its name and gets another target. Contents remembered under the name
             // alone would still show s7.
             ASSERT_TRUE(QFile::remove(projects() + "/linked"));
             ASSERT_TRUE(QFile::link(root() + "/two", projects() + "/linked"));
         },
         {"app/c1 Erster Name", "app/s1 eins", "linked/s8 acht"}},
        {"unlinked project folder", [&] { ASSERT_TRUE(QFile::remove(projects() + "/linked")); },
         {"app/c1 Erster Name", "app/s1 eins"}},
        {"linked transcript", [&] {
             // Starts with a marker only, so the link alone adds no session. The next step appends
             // to the target outside the projects folder, which leaves the folder app itself
             // unchanged.
             writeFile(root() + "/two/s9.jsonl", line("<marker/>"));
             ASSERT_TRUE(QFile::link(root() + "/two/s9.jsonl", app + "/s9.jsonl"));
         },
         {"app/c1 Erster Name", "app/s1 eins"}},
        {"append to a linked transcript", [&] { tx::append(root() + "/two/s9.jsonl", line("neun")); },
         {"app/c1 Erster Name", "app/s1 eins", "app/s9 neun"}},
        {"removed link", [&] { ASSERT_TRUE(QFile::remove(app + "/s9.jsonl")); },
         {"app/c1 Erster Name", "app/s1 eins"}},
        {"changed conversation file", [&] { chat("c1", QStringLiteral("Neuer Name")); },
         {"app/c1 Neuer Name", "app/s1 eins"}},
        {"new conversation of an unchanged folder", [&] { chat("c2", std::nullopt); },
         {"app/c1 Neuer Name", "app/c2 zwei Xcode", "app/s1 eins"}},
        {"new host session of an unchanged folder", [] { SessionSummary::markHostCreated("s6"); },
         {"app/c1 Neuer Name", "app/c2 zwei Xcode", "app/s1 eins", "app/s6 sechs"}},
        {"removed conversation", [&] { ASSERT_TRUE(QDir(conversations + "/ws/c1").removeRecursively()); },
         {"app/c2 zwei Xcode", "app/s1 eins", "app/s6 sechs"}},
    };
    for (const bool watched : {true, false}) {
        SCOPED_TRACE(watched ? "watched" : "looked at every time");
        FolderWatch::setAvailable(watched);
        // From here to the host ids below, everything the first round left behind is reset:
        // without this the second round would start from cached lists.
        ProjectSummary::clearCaches();
        // The folder one must go because the step that moves a folder there would fail if it still
        // existed.
        for (const char* dir : {"/home/Library", "/one", "/two"}) QDir(root() + QString::fromLatin1(dir)).removeRecursively();
        // The first round marks s6 as a host session. Left in the list, it would appear from the
        // start of the second.
        Defaults::shared().remove(QStringLiteral("hostCreatedSessionIDs"));
        // The id s6 is left out here because a step marks it later; c1 and c2 count only through
        // their conversations.
        for (const char* id : {"s1", "s2", "s3", "s4", "s5", "s7", "s8", "s9"}) SessionSummary::markHostCreated(QString::fromLatin1(id));
        chat("c1", QStringLiteral("Erster Name"));
        transcript("app", "c1", line("Text"), 1);
        transcript("app", "s1", line("<marker/>"), 1);
        transcript("app", "c2", line("zwei Xcode"), 1);
        transcript("app", "s6", line("sechs"), 1);
        // Four transcripts exist, but s1 has no title yet, and c2 and s6 are not known yet. Later
        // steps supply just that, for c2 and s6 without touching the transcripts.
        EXPECT_EQ(sessionsOnDisk(ProjectSummary::load()), QStringList{"app/c1 Erster Name"});
        for (const Step& step : steps) {
            step.apply();
            EXPECT_EQ(sessionsOnDisk(ProjectSummary::load()), step.expected) << step.change;
        }
    }
    // The last round turned the watch off, and the setting would otherwise carry over to the tests
    // that follow.
    FolderWatch::setAvailable(true);
}

// Checks that unchanged folders are not listed anew. Equal contents would not show this, so the
// test asks whether two results share the same list data.
TEST_F(DiscoveryTest, WatchedFoldersWithoutChangeGiveTheSameListsAsBefore) {
    for (const char* id : {"a1", "b1"}) SessionSummary::markHostCreated(QString::fromLatin1(id));
    chat(QStringLiteral("c1"), QStringLiteral("Name"));
    const QString a1 = transcript(QStringLiteral("a"), QStringLiteral("a1"), userLine(QStringLiteral("A"), QStringLiteral("/a")), 1);
    transcript(QStringLiteral("b"), QStringLiteral("b1"), userLine(QStringLiteral("B"), QStringLiteral("/b")), 2);
    transcript(QStringLiteral("b"), QStringLiteral("c1"), userLine(QStringLiteral("C"), QStringLiteral("/b")), 3);
    const auto first = ProjectSummary::load();
    const auto second = ProjectSummary::load();
    ASSERT_EQ(second.size(), 2);
    // QList shares its data between copies, and isSharedWith is true only for the same data. A
    // list rebuilt with equal entries would fail here.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(second[i].sessions.isSharedWith(first[i].sessions)) << i;
    const QString chats = XcodeChat::conversationsFolder();
    EXPECT_TRUE(XcodeChat::loadAll(chats).isSharedWith(XcodeChat::loadAll(chats)));

    // An append is seen in its own folder only, which now sorts first; the other keeps its list.
    ASSERT_EQ(first[0].path, QStringLiteral("/b"));
    tx::append(a1, userLine(QStringLiteral("mehr"), QStringLiteral("/a")));
    // 600 seconds is minute 10, which is past minute 3 and moves folder a to the front.
    setModified(a1, kBase.addSecs(600));
    const auto third = ProjectSummary::load();
    ASSERT_EQ(third.size(), 2);
    EXPECT_EQ(third[0].path, QStringLiteral("/a"));
    EXPECT_EQ(third[0].sessions.first().fileSize, QFileInfo(a1).size());
    // The indexes differ because the order changed: b was first before the append and is second
    // now.
    EXPECT_TRUE(third[1].sessions.isSharedWith(first[0].sessions));
}

// Nothing is written beforehand, so the projects folder does not exist; the load then gives an
// empty list.
TEST_F(DiscoveryTest, MissingProjectsFolderGivesNoProjects) {
    EXPECT_TRUE(runTask(loadProjectSummaries()).isEmpty());
}

TEST_F(DiscoveryTest, SessionListsInTheDefaults) {
    EXPECT_TRUE(SessionSummary::purgedIDs().isEmpty());
    // Ids are stored in lower case and once each: ABC and abc become one entry. Callers of
    // purgedIDs therefore have to compare with lower-case ids.
    SessionSummary::markPurged(QStringLiteral("ABC"));
    SessionSummary::markPurged(QStringLiteral("abc"));
    SessionSummary::markPurged(QStringLiteral("Def"));
    EXPECT_EQ(SessionSummary::purgedIDs(), (QSet<QString>{QStringLiteral("abc"), QStringLiteral("def")}));

    SessionSummary::markHostCreated(QStringLiteral("Xy-1"));
    SessionSummary::markHostCreated(QStringLiteral("xY-1"));
    SessionSummary::markHostCreated(QStringLiteral("z"));
    // Reads the stored value itself, which shows that the list keeps the order of marking and that
    // marking xY-1 after Xy-1 adds nothing.
    EXPECT_EQ(Defaults::shared().stringArray(QStringLiteral("hostCreatedSessionIDs")),
              (QStringList{QStringLiteral("xy-1"), QStringLiteral("z")}));

    // A value of another type reads as empty and is replaced.
    Defaults::shared().set(QStringLiteral("purgedSessionIDs"), 5);
    EXPECT_TRUE(SessionSummary::purgedIDs().isEmpty());
    SessionSummary::markPurged(QStringLiteral("Q"));
    EXPECT_EQ(SessionSummary::purgedIDs(), QSet<QString>{QStringLiteral("q")});
}

} // namespace
