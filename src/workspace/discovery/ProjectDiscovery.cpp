#include "workspace/discovery/ProjectDiscovery.h"

#include "platform/Defaults.h"
#include "platform/Files.h"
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

QSet<QString> hostCreatedIDs() {
    const QStringList ids = stringArray(kHostCreatedSessionIDsKey);
    return QSet<QString>(ids.begin(), ids.end());
}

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

ProjectSummary::FolderScan scanProjectFolder(const QString& folder, const QHash<QString, XcodeChat>& chats,
                                             const QSet<QString>& hostCreated) {
    ProjectSummary::FolderScan scan;
    const Folder dir(folder);
    auto make = [&folder](const QString& name) { return transcriptNamed(folder, name); };
    auto [transcripts, kept] = rememberedItems(dir, transcriptMemo(), make);
    scan.sessions.reserve(transcripts.size());
    std::optional<QString> lastCwd; // a folder's transcripts mostly name one folder: kept once
    for (qsizetype i = 0; i < transcripts.size(); ++i) {
        const Transcript* t = &transcripts.at(i); // read-only: a list still shared with the memo stays so
        const auto chat = chats.constFind(t->key);
        if (chat == chats.cend() && !hostCreated.contains(t->key)) continue;
        const std::optional<FileStamp> stamp = dir.stamp(t->nativeName);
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
    QList<ProjectSummary> projects;
    const QSet<QString> hostCreated = hostCreatedIDs();
    const Folder root(projectsFolder);
    for (const QString& name : rememberedNames(root, projectFolderMemo())) {
        FolderScan folder = scanProjectFolder(projectsFolder + u'/' + name, chats, hostCreated);
        if (!folder.cwd || folder.sessions.isEmpty()) continue;
        std::stable_sort(folder.sessions.begin(), folder.sessions.end(),
                         [](const SessionSummary& a, const SessionSummary& b) { return a.lastActivity > b.lastActivity; });
        projects << ProjectSummary{*folder.cwd, folder.sessions};
    }
    // Every project kept above has a session, its newest first.
    std::stable_sort(projects.begin(), projects.end(), [](const ProjectSummary& a, const ProjectSummary& b) {
        return a.sessions.first().lastActivity > b.sessions.first().lastActivity;
    });
    return projects;
}

QList<ProjectSummary> ProjectSummary::load() {
    const QString projects = projectsFolder();
    const QHash<QString, XcodeChat> chats = XcodeChat::loadAll(XcodeChat::conversationsFolder());
    return scanAll(projects, chats);
}

void ProjectSummary::clearCaches() {
    transcriptMemo().clear();
    projectFolderMemo().clear();
    XcodeChat::clearCache();
}

Task<QList<ProjectSummary>> loadProjectSummaries() {
    // Named first: GCC 12 and co_await temporaries (CONTRIBUTING.md).
    auto scan = [] { return ProjectSummary::load(); };
    QList<ProjectSummary> projects = co_await inBackground(std::move(scan));
    co_return projects;
}

} // namespace pontavo
