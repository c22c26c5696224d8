#include "workspace/discovery/ProjectDiscovery.h"

#include "platform/Defaults.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/async/Background.h"
#include "workspace/DefaultsKeys.h"
#include "workspace/transcripts/TranscriptReader.h"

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

// Heads of transcripts already read, by path; an entry counts only while the file's size and
// modification time are the same, so the result never differs from a fresh read. The
// publisher scans every few seconds and most transcripts do not change in between.
class HeadCache {
public:
    std::optional<SessionSummary::Head> find(const QString& path, const FileStamp& stamp) {
        const std::lock_guard lock(m_mutex);
        const auto it = m_entries.constFind(path);
        if (it == m_entries.cend() || it->stamp != stamp) return std::nullopt;
        return it->head;
    }
    void store(const QString& path, const FileStamp& stamp, const SessionSummary::Head& head) {
        const std::lock_guard lock(m_mutex);
        // Bounded: a host with more transcripts than this only reads more often.
        if (m_entries.size() >= 50'000) m_entries.clear();
        m_entries.insert(path, Entry{stamp, head});
    }
    void clear() {
        const std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

private:
    struct Entry {
        FileStamp stamp;
        SessionSummary::Head head;
    };
    std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
};

HeadCache& headCache() {
    static HeadCache cache;
    return cache;
}

QStringList stringArray(const QString& key) {
    return Defaults::shared().stringArray(key).value_or(QStringList());
}

SessionSummary::Head cachedHead(const QString& path, const std::optional<FileStamp>& stamp) {
    // A file without a readable stamp cannot be recognised again: read it every time.
    if (!stamp) return SessionSummary::readHead(path);
    if (auto head = headCache().find(path, *stamp)) return *head;
    const SessionSummary::Head head = SessionSummary::readHead(path);
    headCache().store(path, *stamp, head);
    return head;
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
    FolderScan scan;
    std::optional<QSet<QString>> hostCreated; // read when first needed
    const Folder dir(folder);
    for (const QString& name : dir.names()) {
        const auto [stem, extension] = splitExtension(name);
        if (extension != QStringLiteral("jsonl")) continue;
        const QString key = stem.toLower();
        const QString path = folder + u'/' + name;

        std::optional<QString> title;
        std::optional<SessionSummary::Head> head;
        std::optional<FileStamp> stamp;
        if (const auto chat = chats.constFind(key); chat != chats.cend()) {
            stamp = dir.stamp(name);
            head = cachedHead(path, stamp);
            title = chat->name ? chat->name : head->title;
        } else {
            if (!hostCreated) {
                const QStringList ids = stringArray(kHostCreatedSessionIDsKey);
                hostCreated.emplace(ids.begin(), ids.end());
            }
            if (!hostCreated->contains(key)) continue;
            stamp = dir.stamp(name);
            head = cachedHead(path, stamp);
            title = head->title;
        }
        if (!title) continue;

        const QDateTime modified = stamp ? stamp->modified() : SessionSummary::distantPast();
        scan.sessions << SessionSummary{stem, *title, modified, path};
        if (!scan.cwd) scan.cwd = head->cwd;
    }
    return scan;
}

QList<ProjectSummary> ProjectSummary::scanAll(const QString& projectsFolder, const QHash<QString, XcodeChat>& chats) {
    QList<ProjectSummary> projects;
    for (const QString& name : folderEntryNames(projectsFolder)) {
        FolderScan scan = scanFolder(projectsFolder + u'/' + name, chats);
        if (!scan.cwd || scan.sessions.isEmpty()) continue;
        std::stable_sort(scan.sessions.begin(), scan.sessions.end(),
                         [](const SessionSummary& a, const SessionSummary& b) { return a.lastActivity > b.lastActivity; });
        projects << ProjectSummary{*scan.cwd, scan.sessions};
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
    headCache().clear();
    XcodeChat::clearCache();
}

Task<QList<ProjectSummary>> loadProjectSummaries() {
    // Named first: GCC 12 and co_await temporaries (CONTRIBUTING.md).
    auto scan = [] { return ProjectSummary::load(); };
    QList<ProjectSummary> projects = co_await inBackground(std::move(scan));
    co_return projects;
}

} // namespace pontavo
