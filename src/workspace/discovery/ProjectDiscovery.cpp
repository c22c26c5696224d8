#include "workspace/discovery/ProjectDiscovery.h"

#include "platform/Defaults.h"
#include "platform/Files.h"
#include "platform/FolderWatch.h"
#include "platform/Paths.h"
#include "platform/async/Background.h"
#include "workspace/DefaultsKeys.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <QFile>
#include <QHashFunctions>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace pontavo {

namespace {

constexpr qint64 headChunk = 131'072;
constexpr qint64 headLimit = 33'554'432;

QStringList stringArray(const QString& key) {
    return Defaults::shared().stringArray(key).value_or(QStringList());
}

// The same set while the stored list is the same, so that what was made of it compares at once.
QSet<QString> hostCreatedIDs() {
    static std::mutex mutex;
    static QVariantList lastList;
    static QSet<QString> lastIDs;
    const QVariantList list = Defaults::shared().array(kHostCreatedSessionIDsKey).value_or(QVariantList());
    {
        const std::lock_guard lock(mutex);
        if (list == lastList) return lastIDs;
    }
    const QStringList ids = stringArray(kHostCreatedSessionIDsKey);
    QSet<QString> set(ids.begin(), ids.end());
    const std::lock_guard lock(mutex);
    lastList = list;
    lastIDs = set;
    return set;
}

// What the sessions of a project folder depend on besides the folder's own files.
struct Inputs {
    QHash<QString, XcodeChat> chats;
    QSet<QString> hostCreated;

    // The same values, seen without comparing them one by one.
    bool sameAs(const Inputs& other) const {
        return chats.isSharedWith(other.chats) && hostCreated == other.hostCreated;
    }
};

// A transcript of a project folder as its listing gave it, with its head once read. The head
// counts only while the file's stamp (size, modification time, identity) is the same, so the
// result never differs from a fresh read; the publisher scans every few seconds and most
// transcripts do not change in between.
struct Transcript {
    QString name;
    QString stem;
    QString key; // the lower-cased stem, a session ID
    QString path;
    QByteArray nativeName;
    std::optional<FileStamp> stamp; // of the file the head was read from
    std::optional<SessionSummary::Head> head;
};

// Sized to their text: the memo keeps these for every transcript as long as the host runs.
std::optional<Transcript> transcriptNamed(const QString& folder, const QString& name) {
    const auto [stem, extension] = splitExtension(name);
    if (extension != QStringLiteral("jsonl")) return std::nullopt;
    QString path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder).append(u'/').append(name);
    QByteArray nativeName = QFile::encodeName(name);
    nativeName.squeeze();
    return Transcript{name, stem, stem.toLower(), std::move(path), std::move(nativeName), {}, {}};
}

FolderMemo<QList<Transcript>>& transcriptMemo() {
    static FolderMemo<QList<Transcript>> memo;
    return memo;
}

FolderMemo<QStringList>& projectFolderMemo() {
    static FolderMemo<QStringList> memo;
    return memo;
}

// What a watch of a project folder needs to know of a look at it.
struct FolderFacts {
    QStringList keys;   // of every transcript in the folder, listed or not
    bool links = false; // a listed transcript is a link: its changes reach no watch of the folder
};

ProjectSummary::FolderScan scanProjectFolder(const QString& folder, const QHash<QString, XcodeChat>& chats,
                                             const QSet<QString>& hostCreated, FolderFacts* facts = nullptr) {
    ProjectSummary::FolderScan scan;
    const Folder dir(folder);
    auto make = [&folder](const QString& name) { return transcriptNamed(folder, name); };
    auto [transcripts, kept] = rememberedItems(dir, transcriptMemo(), make);
    scan.sessions.reserve(transcripts.size());
    if (facts)
        for (const Transcript& t : std::as_const(transcripts)) facts->keys << t.key;
    std::optional<QString> lastCwd; // a folder's transcripts mostly name one folder: kept once
    for (qsizetype i = 0; i < transcripts.size(); ++i) {
        const Transcript* t = &transcripts.at(i); // read-only: a list still shared with the memo stays so
        const auto chat = chats.constFind(t->key);
        if (chat == chats.cend() && !hostCreated.contains(t->key)) continue;
        bool link = false;
        const std::optional<FileStamp> stamp = dir.stamp(t->nativeName, link);
        if (facts && link) facts->links = true;
        // A file without a readable stamp cannot be recognised again: it is read every time.
        if (!stamp || !t->head || t->stamp != stamp) {
            Transcript& changed = transcripts[i];
            changed.head = SessionSummary::readHead(changed.path);
            if (lastCwd && changed.head->cwd == lastCwd) changed.head->cwd = lastCwd;
            changed.stamp = stamp;
            kept = false;
            t = &changed;
        }
        if (t->head->cwd) lastCwd = t->head->cwd;
        const std::optional<QString>& title = chat != chats.cend() && chat->name ? chat->name : t->head->title;
        if (!title) continue;
        const QDateTime modified = stamp ? stamp->modified() : SessionSummary::distantPast();
        scan.sessions << SessionSummary{t->stem, *title, modified, t->path, stamp ? stamp->size : -1};
        if (!scan.cwd) scan.cwd = t->head->cwd;
    }
    if (!kept) transcriptMemo().store(dir, std::move(transcripts));
    return scan;
}

std::optional<ProjectSummary> projectOf(const QString& folder, const Inputs& inputs, FolderFacts* facts = nullptr) {
    ProjectSummary::FolderScan scan = scanProjectFolder(folder, inputs.chats, inputs.hostCreated, facts);
    if (!scan.cwd || scan.sessions.isEmpty()) return std::nullopt;
    std::stable_sort(scan.sessions.begin(), scan.sessions.end(),
                     [](const SessionSummary& a, const SessionSummary& b) { return a.lastActivity > b.lastActivity; });
    return ProjectSummary{*scan.cwd, scan.sessions};
}

// Every project kept has a session, its newest first.
void sortNewestFirst(QList<ProjectSummary>& projects) {
    std::stable_sort(projects.begin(), projects.end(), [](const ProjectSummary& a, const ProjectSummary& b) {
        return a.sessions.first().lastActivity > b.sessions.first().lastActivity;
    });
}

QList<ProjectSummary> scanEveryFolder(const QString& projectsFolder, const Inputs& inputs) {
    QList<ProjectSummary> projects;
    const Folder root(projectsFolder);
    for (const QString& name : rememberedNames(root, projectFolderMemo())) {
        if (auto project = projectOf(projectsFolder + u'/' + name, inputs)) projects << std::move(*project);
    }
    sortNewestFirst(projects);
    return projects;
}

// ---- Watched folders: one with no change since its last look is handed back as it was ----

FolderWatch& projectWatch() {
    static FolderWatch watch;
    return watch;
}

// What a project folder gave, with what it was made of.
struct WatchedProject {
    std::optional<ProjectSummary> project;
    QStringList keys; // of every transcript in the folder, listed or not
    Inputs inputs;
};

// The projects of a whole projects folder.
struct WatchedProjects {
    QList<ProjectSummary> projects;
    Inputs inputs;
    bool complete = true; // every folder in it watched
};

WatchedMemo<QStringList>& rootListings() {
    static WatchedMemo<QStringList> memo(projectWatch());
    return memo;
}

WatchedMemo<WatchedProject>& watchedProjects() {
    static WatchedMemo<WatchedProject> memo(projectWatch());
    return memo;
}

WatchedMemo<WatchedProjects>& watchedTrees() {
    static WatchedMemo<WatchedProjects> memo(projectWatch());
    return memo;
}

std::optional<XcodeChat> chatOf(const QHash<QString, XcodeChat>& chats, const QString& key) {
    const auto it = chats.constFind(key);
    if (it == chats.cend()) return std::nullopt;
    return *it;
}

// Whether a session of the folder is listed or titled otherwise with `now`.
bool dependsOnChange(const WatchedProject& kept, const Inputs& now) {
    if (kept.inputs.sameAs(now)) return false;
    return std::any_of(kept.keys.cbegin(), kept.keys.cend(), [&](const QString& key) {
        return chatOf(kept.inputs.chats, key) != chatOf(now.chats, key) ||
               kept.inputs.hostCreated.contains(key) != now.hostCreated.contains(key);
    });
}

// The project of one folder below a watched projects folder; `complete` is cleared when the
// folder cannot be watched, or holds links to transcripts.
std::optional<ProjectSummary> watchedProject(const QString& folder, const Inputs& inputs, bool& complete) {
    if (auto kept = watchedProjects().find(folder); kept && !dependsOnChange(kept->value, inputs)) {
        // Kept with these inputs, the next look compares them at once.
        if (!kept->value.inputs.sameAs(inputs)) {
            kept->value.inputs = inputs;
            watchedProjects().store(folder, kept->mark, kept->value);
        }
        return std::move(kept->value.project);
    }
    const std::optional<FolderWatch::Mark> mark = projectWatch().watch(folder);
    FolderFacts facts;
    WatchedProject fresh{projectOf(folder, inputs, &facts), {}, inputs};
    if (!mark || facts.links) {
        complete = false;
        return fresh.project;
    }
    fresh.keys = std::move(facts.keys);
    watchedProjects().store(folder, *mark, fresh);
    return fresh.project;
}

QList<ProjectSummary> scanWatched(const QString& projectsFolder, const Inputs& inputs) {
    FolderWatch& watch = projectWatch();
    watch.refresh();
    const std::optional<FolderWatch::Mark> mark = watch.watch(projectsFolder);
    if (!mark) return scanEveryFolder(projectsFolder, inputs);
    if (auto kept = watchedTrees().findIfQuiet(projectsFolder);
        kept && kept->value.complete && kept->value.inputs.sameAs(inputs))
        return std::move(kept->value.projects);
    WatchedProjects tree{{}, inputs, true};
    for (const QString& name : watchedNames(projectsFolder, *mark, rootListings(), projectFolderMemo())) {
        if (auto project = watchedProject(projectsFolder + u'/' + name, inputs, tree.complete))
            tree.projects << std::move(*project);
    }
    sortNewestFirst(tree.projects);
    watchedTrees().store(projectsFolder, *mark, tree);
    return tree.projects;
}

} // namespace

QDateTime SessionSummary::distantPast() {
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

QSet<QString> SessionSummary::purgedIDs() {
    const QStringList ids = stringArray(kPurgedSessionIDsKey);
    return QSet<QString>(ids.begin(), ids.end());
}

void SessionSummary::markPurged(const QString& sessionID) {
    QSet<QString> ids = purgedIDs();
    ids.insert(sessionID.toLower());
    Defaults::shared().set(kPurgedSessionIDsKey, QStringList(ids.begin(), ids.end()));
}

void SessionSummary::clearPurged() {
    Defaults::shared().remove(kPurgedSessionIDsKey);
}

void SessionSummary::markHostCreated(const QString& sessionID) {
    QStringList ids = stringArray(kHostCreatedSessionIDsKey);
    const QString id = sessionID.toLower();
    if (ids.contains(id)) return;
    ids << id;
    Defaults::shared().set(kHostCreatedSessionIDsKey, ids);
}

SessionSummary::Head SessionSummary::readHead(const QString& file) {
    Head head;
    // Only a regular file: a FIFO would stall discovery, a device feed it without end.
    struct stat st {};
    const FileDescriptor fd = openRegularFile(file, st);
    if (!fd.isOpen()) return head;
    QByteArray pending;
    qsizetype scanned = 0; // bytes of `pending` known to hold no line feed
    qint64 total = 0;
    std::vector<char> chunk(headChunk);
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), headChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk.data(), n);
        if (total == 0 && pending.startsWith("\xEF\xBB\xBF")) pending.remove(0, 3);
        total += n;
        qsizetype start = 0;
        for (;;) {
            const qsizetype end = pending.indexOf('\n', std::max(start, scanned));
            if (end < 0) break;
            // Once both facts are known later lines cannot change them.
            if (!head.title || !head.cwd) {
                if (auto facts = TranscriptReader::headFacts(std::string_view(pending.constData() + start, end - start))) {
                    if (!head.title) head.title = facts->title;
                    if (!head.cwd) head.cwd = facts->cwd;
                }
            }
            start = end + 1;
        }
        pending.remove(0, start);
        scanned = pending.size();
        if ((head.title && head.cwd) || total >= headLimit) break;
    }
    return head;
}

size_t qHash(const SessionSummary& s, size_t seed) {
    return qHashMulti(seed, s.id, s.title, s.lastActivity, s.fileURL);
}

size_t qHash(const ProjectSummary& p, size_t seed) {
    return qHashMulti(seed, p.path, p.sessions);
}

QString ProjectSummary::projectsFolder() {
    return paths::home() + QStringLiteral("/Library/Developer/Xcode/CodingAssistant/ClaudeAgentConfig/projects");
}

ProjectSummary::FolderScan ProjectSummary::scanFolder(const QString& folder, const QHash<QString, XcodeChat>& chats) {
    return scanProjectFolder(folder, chats, hostCreatedIDs());
}

QList<ProjectSummary> ProjectSummary::scanAll(const QString& projectsFolder, const QHash<QString, XcodeChat>& chats) {
    return scanWatched(projectsFolder, Inputs{chats, hostCreatedIDs()});
}

QList<ProjectSummary> ProjectSummary::load() {
    const QString projects = projectsFolder();
    const QHash<QString, XcodeChat> chats = XcodeChat::loadAll(XcodeChat::conversationsFolder());
    return scanAll(projects, chats);
}

void ProjectSummary::clearCaches() {
    transcriptMemo().clear();
    projectFolderMemo().clear();
    projectWatch().clear();
    rootListings().clear();
    watchedProjects().clear();
    watchedTrees().clear();
    XcodeChat::clearCache();
}

Task<QList<ProjectSummary>> loadProjectSummaries() {
    // Named first: GCC 12 and co_await temporaries (CONTRIBUTING.md).
    auto scan = [] { return ProjectSummary::load(); };
    QList<ProjectSummary> projects = co_await inBackground(std::move(scan));
    co_return projects;
}

} // namespace pontavo
