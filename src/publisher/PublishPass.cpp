#include "publisher/CloudPublisher.h"

#include "cloud/store/CloudStore.h"
#include "cloud/DefaultsKeys.h"
#include "cloud/settings/HostIdentity.h"
#include "cloud/settings/SessionSettings.h"
#include "cloud/records/ZRAgentMode.h"
#include "cloud/records/ZRMessage.h"
#include "platform/DebugLog.h"
#include "platform/Defaults.h"
#include "platform/HeapRelease.h"
#include "platform/async/AsyncEvent.h"
#include "platform/async/Background.h"
#include "platform/async/Clock.h"
#include "publisher/DefaultsKeys.h"
#include "workspace/projects/GitFacts.h"
#include "workspace/text/TextUtils.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent/QtConcurrentMap>

#include <deque>

#include <sys/stat.h>

namespace pontavo {

namespace {

using Status = ZRConversation::Status;

constexpr qint64 kResendWindow = 40;       // items a session met afresh sends at most
constexpr qint64 kXcodeTurnMsecs = 600'000; // an older unfinished turn is not Xcode at work
constexpr std::size_t kLargePass = 1000;     // records from which a pass gives freed memory back
// Sessions a pass reads at a time, whole projects: few, so that their records, built on the
// threads, leave few holes in the heap among what the host keeps.
constexpr qsizetype kGroupSessions = 25;
// Slices handed to the store's writer before the oldest has ended: it always has the next, and
// few records wait (they carry their encoded fields), so few holes stay in the heap after the pass.
constexpr std::size_t kSavesAhead = 2;
constexpr std::size_t kDeleteSlice = 1200;   // record names of deletions made at a time

// The threads a pass reads its projects on; the pass's own job waits for them and holds none.
// Two keep ahead of the store's writer, which bounds a large pass; more only take the caches and
// the memory bandwidth its commits need (a first pass over thousands of sessions took longer with eight).
QThreadPool& projectReaders() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(std::min(QThread::idealThreadCount(), 2));
        return p;
    }();
    return *pool;
}

QString quoted(const QString& text) {
    QString escaped = text;
    escaped.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + escaped + u'\'';
}

QString lastPathComponent(const QString& path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/')) trimmed.chop(1);
    if (trimmed == QStringLiteral("/")) return trimmed;
    return trimmed.mid(trimmed.lastIndexOf(u'/') + 1);
}

QString parentFolder(const QString& path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/')) trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    if (slash < 0) return QStringLiteral(".");
    if (slash == 0) return QStringLiteral("/");
    return trimmed.left(slash);
}

ZRMessage::Role messageRole(TranscriptItem::Role role) {
    switch (role) {
    case TranscriptItem::Role::user: return ZRMessage::Role::user;
    case TranscriptItem::Role::assistant: return ZRMessage::Role::assistant;
    case TranscriptItem::Role::tool: return ZRMessage::Role::tool;
    case TranscriptItem::Role::thinking: return ZRMessage::Role::thinking;
    case TranscriptItem::Role::image: return ZRMessage::Role::image;
    }
    return ZRMessage::Role::user;
}

ZRMessage messageValue(const QString& sessionID, qint64 position, const TranscriptItem& item) {
    ZRMessage message{.sessionID = sessionID, .position = position, .role = messageRole(item.role), .text = item.text,
                      .date = item.date};
    if (const auto& change = item.fileChange) {
        if (!change->diff.isEmpty()) message.text += u'\n' + change->diff;
        message.changePath = change->path;
        message.linesAdded = change->added;
        message.linesRemoved = change->removed;
        message.changeIsNew = change->isNew;
    }
    return message;
}

// The records of the items sent, from position `first` on, their fields encoded here on the
// reading thread, so the database's thread only writes their bytes.
std::vector<clouddb::Record> messageRecords(const QString& sessionID, qint64 first, const QList<TranscriptItem>& items) {
    std::vector<clouddb::Record> records;
    records.reserve(std::size_t(items.size()));
    for (qsizetype k = 0; k < items.size(); ++k) {
        records.push_back(messageValue(sessionID, first + k, items[k]).toRecord());
        records.back().encodeFieldsAhead();
    }
    return records;
}

// How many of the items just read are not sent: a session met afresh sends only what its
// published end leaves, or else its last 40 items.
qint64 skipBound(bool fresh, bool numberingWithThinking, std::optional<qint64> publishedEnd, qint64 count) {
    if (!fresh) return 0;
    if (numberingWithThinking && publishedEnd && count >= *publishedEnd) return *publishedEnd;
    return count >= kResendWindow ? count - kResendWindow : 0;
}

// A user item that begins a turn: not a message sent during one, an answer to a question or
// the mark of an interruption.
bool beginsTurn(const TranscriptItem& item) {
    return item.role == TranscriptItem::Role::user && !item.id.endsWith(QLatin1String("-mid")) &&
           !item.id.endsWith(QLatin1String("-answer")) && !item.text.startsWith(QLatin1String("[Request interrupted"));
}

// The last assistant text of the turn the items end in; empty when that turn began among them
// and has none yet, so an earlier turn's text is not taken for its; none when the items say
// nothing of it.
std::optional<QString> turnText(const QList<TranscriptItem>& items) {
    for (qsizetype k = items.size() - 1; k >= 0; --k) {
        if (items[k].role == TranscriptItem::Role::assistant) return items[k].text;
        if (beginsTurn(items[k])) return QString(QLatin1String(""));
    }
    return std::nullopt;
}

// Most texts a pass compares are copies of one another: their shared data settles it at once.
bool sameText(const QString& a, const QString& b) {
    return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}

// The file's size; none when it cannot be read.
std::optional<quint64> fileSize(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return quint64(info.st_size);
}

// A stored mode as the next agent would start with it: one of the phone's modes, or none.
QString modeSetting(const SessionSettingTable& modes, const QString& sessionID) {
    const std::optional<QString> stored = modes.value(sessionID);
    return stored ? ZRAgentMode::withID(*stored).id : QString();
}

} // namespace

QString makeResumeCommand(const QString& projectPath, const QString& transcriptPath, const QString& sessionID) {
    const QString parent = parentFolder(transcriptPath);
    const QString grandparent = parentFolder(parent);
    QString prefix;
    if (lastPathComponent(grandparent) == QStringLiteral("projects")) {
        prefix = QStringLiteral("CLAUDE_CONFIG_DIR=") + quoted(parentFolder(grandparent)) + u' ';
    }
    // Ordinary identifiers stay as they are; anything else must not reach the shell bare.
    static const QRegularExpression plain(QStringLiteral("\\A[A-Za-z0-9._-]+\\z"));
    const QString id = plain.match(sessionID).hasMatch() ? sessionID : quoted(sessionID);
    return QStringLiteral("cd ") + quoted(projectPath) + QStringLiteral(" && ") + prefix + QStringLiteral("claude --resume ") + id;
}

// Message positions [from, to) of a session; their record names are made only when sent.
struct CloudPublisher::Deletion {
    QString sessionID;
    qint64 from = 0;
    qint64 to = 0;
};

struct CloudPublisher::Pass {
    struct Queued {
        QString sessionID;
        clouddb::Record record;
    };
    struct WaitingEdge {
        QString sessionID;
        QString title;
        QString hint;
    };
    struct FinishedEdge {
        QString sessionID;
        QString projectName;
        QString title;
        bool interrupted = false;
    };

    QSet<QString> purged;
    QSet<QString> repositories;
    bool numberingWithThinking = false;
    QString hostID;
    QString hostName;
    SessionSettingTable models;
    SessionSettingTable modes;

    std::vector<Queued> batch;
    std::vector<Deletion> deletions;
    QHash<QString, Cursor> newCursors;
    qsizetype conversations = 0;        // sessions the pass published
    QHash<QString, Status> newStatuses; // those that differ from the previous statuses
    QHash<QString, ZRConversation> newConversations;
    QHash<QString, QString> newAssistantTexts; // notification excerpts, empty when none
    QSet<QString> xcodeDriven;
    QSet<QString> xcodeWaiting;
    QList<WaitingEdge> waitingEdges;
    QList<FinishedEdge> finishedEdges;
    QHash<QString, quint64> busyMarks; // the marks of busy sessions this pass took into account
    std::size_t saved = 0;             // records saved so far
    std::optional<Task<void>> projectRecords; // saved while the first groups are read
    bool projectRecordsTaken = false;         // by the first to wait for them,
    AsyncEvent projectRecordsDone;            // who sets this once they have ended

    LastPass last; // the previous merged pass's
    // The listing holds the projects and sessions `last` did, each session once: no session
    // needs looking for in other places.
    bool sameLayout = false;
    QSet<QString> passedOver; // quiet projects whose sessions and inputs are as they were
    LastPass next;            // what this pass meets, for the next one
    quint64 epoch = 0;

    // What a session's walk can leave in the pass.
    std::size_t effects() const {
        return saved + batch.size() +
            std::size_t(newCursors.size() + newStatuses.size() + newAssistantTexts.size() + waitingEdges.size() +
                        finishedEdges.size() + busyMarks.size() + xcodeDriven.size() + xcodeWaiting.size());
    }
};

struct CloudPublisher::SessionStatus {
    Status status = Status::idle;
    bool xcodeDriven = false;
    std::optional<QString> hint;
};

// What a session's conversation record is made of this pass.
struct CloudPublisher::ConversationFacts {
    const ProjectSummary& project;
    const SessionSummary& session;
    const SessionStatus& step;
    bool openChanges = false;
    const ZRStats& stats;
};

struct CloudPublisher::SessionRead {
    const SessionSummary* session = nullptr;
    // The stored cursor while its transcript has not grown: most sessions of a pass, so they
    // are neither copied nor stored again. A cursor that reads is a copy, or a fresh one.
    const Cursor* stored = nullptr;
    std::optional<Cursor> cursor;
    bool fresh = true;
    // The host sets its status: the listing's size may predate the turn's end the status
    // already tells, so the transcript is looked at when it is read.
    bool hostStatus = false;
    std::optional<qint64> publishedEnd; // of a fresh cursor's session
    qint64 count = 0;                   // items read
    qint64 skip = 0;                    // of them not sent
    // The records of the items sent, built on the reading thread: a first read may hold a
    // whole transcript, and the pass's own thread only queues them.
    std::vector<clouddb::Record> records;
    std::optional<QString> lastAssistantText;

    const Cursor& current() const { return cursor ? *cursor : *stored; }
};

// What one background job learns of a project: its git state and its sessions' new items.
struct CloudPublisher::ProjectRead {
    QString path;
    bool hasGit = false;
    bool dirty = false;
    bool passedOver = false; // its sessions are left as they are, unless the repository's state changed
    bool settled = true;     // none of its sessions needed a look
    QString latest; // the session with the newest activity, the first of equals
    std::vector<SessionRead> sessions;
};

// The listing, and what every session's record repeats, read once per pass.
struct CloudPublisher::Listing {
    QList<ProjectSummary> projects; // the shared ones, in listing order
    QString hostID;
    QString hostName;
    SessionSettingTable models;
    SessionSettingTable modes;
    QSet<QString> repositories; // the projects with a .git
    ProjectLookups projectLookups;
};

Task<void> CloudPublisher::publishOnce() {
    if (m_isPaused) {
        m_status.set(QStringLiteral("Pausiert"));
        co_return;
    }
    const SharedProjects shared = m_sharedProjects;
    if (shared.projects.isEmpty() && shared.folders.isEmpty()) {
        m_status.set(QStringLiteral("Kein Projekt freigegeben"));
        m_xcodeDrivenSessions.set({});
        co_return;
    }

    // A purge under way finishes first, and none runs until this pass has merged its state.
    Task<AsyncMutex::Guard> locking = m_purgeGate.lock();
    AsyncMutex::Guard gate = co_await std::move(locking);

    Task<Listing> listing = listShared(shared);
    Listing found = co_await std::move(listing);
    Pass pass = beginPass(found);
    // Started first: a group that needs no read may queue a save at once, and that save waits
    // for them.
    pass.projectRecords = saveProjects(std::move(found.projectLookups));
    Task<bool> reading = readInGroups(pass, found.projects);
    const bool read = co_await std::move(reading);
    co_await projectRecordsSaved(pass);
    if (!read) {
        gate.release();
        co_await pruneNotifications();
        co_return;
    }

    m_xcodeDrivenSessions.set(pass.xcodeDriven);
    m_xcodeWaitingSessions.set(pass.xcodeWaiting);

    // A purge that began while this pass read must not see the session saved again.
    pass.purged = SessionSummary::purgedIDs();
    dropPurged(pass);

    if (pass.batch.empty() && pass.saved == 0) {
        settleUnsaved(pass);
        gate.release();
        co_await pruneNotifications();
        co_return;
    }

    Task<std::optional<std::size_t>> saving = saveBatch(pass);
    const std::optional<std::size_t> saved = co_await std::move(saving);
    if (saved) commitPass(pass, *saved);
    gate.release();
    if (saved && *saved >= kLargePass) {
        // The reads and records of a large pass are freed; their room goes back to the system.
        auto release = [] { releaseFreedHeap(); };
        co_await inBackground(std::move(release));
    }

    if (saved) co_await postEdges(pass);
    co_await pruneNotifications();
}

// A pass with nothing to save keeps its statuses and texts; its cursors and edges are dropped.
void CloudPublisher::settleUnsaved(Pass& pass) {
    m_previousStatuses.edit([&](auto& statuses) { statuses.insert(pass.newStatuses); });
    forgetBusyMarks(pass);
    m_lastAssistantTexts.edit([&](auto& texts) { texts.insert(pass.newAssistantTexts); });
    keepLastPass(pass);
    m_status.set(QStringLiteral("Aktuell, %1 Unterhaltungen").arg(m_publishedConversations->size()));
}

// One job lists the shared projects and looks up their facts for their records, which the pass
// saves beside its first reads.
Task<CloudPublisher::Listing> CloudPublisher::listShared(SharedProjects shared) {
    auto scan = [shared = std::move(shared), icons = m_projectIcons.get(), started = m_clock.now()] {
        Listing found{{}, hostIdentifier(), currentHostName(), SessionSettingTable::read(kModelSettingsKey),
                      SessionSettingTable::read(kModeSettingsKey), {}, {}};
        QStringList paths;
        for (ProjectSummary& project : ProjectSummary::load()) {
            if (!shared.projects.contains(project.path) && !isInSharedFolder(project.path, shared.folders)) continue;
            paths << project.path;
            found.projects << std::move(project);
        }
        found.projectLookups = lookUpProjects(std::move(paths), icons, started);
        found.repositories = found.projectLookups.repositories;
        return found;
    };
    Listing found = co_await inBackground(std::move(scan));
    // The same name as before keeps the text the published conversations share, which
    // compares at once.
    if (found.hostName == m_hostName) found.hostName = m_hostName;
    else m_hostName = found.hostName;
    co_return found;
}

CloudPublisher::Pass CloudPublisher::beginPass(Listing& found) {
    Pass pass;
    pass.purged = SessionSummary::purgedIDs();
    pass.numberingWithThinking = Defaults::shared().boolean(kNumberingWithThinkingKey).value_or(false);
    pass.hostID = std::move(found.hostID);
    pass.hostName = std::move(found.hostName);
    pass.models = std::move(found.models);
    pass.modes = std::move(found.modes);
    pass.repositories = std::move(found.repositories);
    pass.epoch = m_lastPassEpoch;
    pass.next = LastPass{.hostID = pass.hostID,
                         .hostName = pass.hostName,
                         .models = pass.models,
                         .modes = pass.modes,
                         .purged = pass.purged,
                         .numberingWithThinking = pass.numberingWithThinking,
                         .at = m_clock.now()};
    pass.next.projects.reserve(found.projects.size());
    if (m_lastPass) {
        pass.last = std::move(*m_lastPass);
        m_lastPass.reset();
        passOverQuietProjects(pass, found.projects);
    }
    if (pass.sameLayout) {
        pass.next.places = std::move(pass.last.places);
    } else {
        qsizetype sessions = 0;
        for (const ProjectSummary& project : found.projects) sessions += project.sessions.size();
        pass.next.places.reserve(sessions);
    }
    return pass;
}

namespace {

// The same sessions as listed before, sizes included: the lists discovery hands back for an
// unchanged folder settle it at once.
bool sameSessions(const QList<SessionSummary>& a, const QList<SessionSummary>& b) {
    if (a.size() != b.size()) return false;
    if (a.constData() == b.constData()) return true;
    return std::equal(a.begin(), a.end(), b.begin(), [](const SessionSummary& x, const SessionSummary& y) {
        return x.fileSize == y.fileSize && x.lastActivity == y.lastActivity && sameText(x.id, y.id) &&
               sameText(x.title, y.title) && sameText(x.fileURL, y.fileURL);
    });
}

// The project holds the sessions it held before, in any order, and no other project's.
bool sameIDs(const ProjectSummary& project, const QList<SessionSummary>& before,
             const QHash<QString, QString>& places) {
    const QList<SessionSummary>& sessions = project.sessions;
    if (sessions.size() != before.size()) return false;
    qsizetype k = 0;
    while (k < sessions.size() && sameText(sessions[k].id, before[k].id)) ++k;
    if (k == sessions.size()) return true;
    QSet<QString> ids;
    for (const SessionSummary& session : sessions) {
        if (places.value(session.id) != project.path) return false;
        ids.insert(session.id);
    }
    return ids.size() == sessions.size();
}

} // namespace

// A project the last pass found quiet is passed over while its sessions, the inputs their
// records repeat and the statuses this host sets for them are as they were: the walk would
// neither read nor publish anything of it.
void CloudPublisher::passOverQuietProjects(Pass& pass, const QList<ProjectSummary>& projects) const {
    const LastPass& last = pass.last;
    if (!last.sound || projects.size() != last.projects.size()) return;
    QSet<QString> unchanged;
    QSet<QString> met;
    met.reserve(projects.size());
    for (const ProjectSummary& project : projects) {
        const auto memo = last.projects.constFind(project.path);
        if (memo == last.projects.cend() || met.contains(project.path)) return;
        met.insert(project.path);
        if (sameSessions(project.sessions, memo->project.sessions))
            unchanged.insert(project.path);
        else if (!sameIDs(project, memo->project.sessions, last.places))
            return;
    }
    pass.sameLayout = true;
    // A clock set back may make a turn count as Xcode's again.
    const bool sameInputs = sameText(last.hostID, pass.hostID) && sameText(last.hostName, pass.hostName) &&
        last.models == pass.models && last.modes == pass.modes && last.purged == pass.purged &&
        last.numberingWithThinking == pass.numberingWithThinking && pass.next.at >= last.at;
    if (!sameInputs) return;
    QSet<QString> pending; // projects with a session whose status comes from this host
    auto mark = [&](const QString& id) {
        if (const auto place = last.places.constFind(id); place != last.places.cend()) pending.insert(*place);
    };
    for (const QString& id : m_hostAgentSessions.get()) mark(id);
    for (const QString& id : m_consoleSessions.get()) mark(id);
    for (auto it = m_sessionStatuses->cbegin(); it != m_sessionStatuses->cend(); ++it) mark(it.key());
    for (auto it = m_hostDrivenSessions->cbegin(); it != m_hostDrivenSessions->cend(); ++it) mark(it.key());
    for (auto it = m_statusChangedAt->cbegin(); it != m_statusChangedAt->cend(); ++it) mark(it.key());
    for (auto it = m_busySincePass.cbegin(); it != m_busySincePass.cend(); ++it) mark(it.key());
    for (const QString& path : unchanged) {
        const ProjectMemo& memo = *last.projects.constFind(path);
        if (memo.quiet && memo.hasGit == pass.repositories.contains(path) && !pending.contains(path))
            pass.passedOver.insert(path);
    }
}

void CloudPublisher::keepPassedOver(Pass& pass, const ProjectSummary& project) {
    ProjectMemo kept = pass.last.projects.take(project.path);
    pass.conversations += kept.conversations;
    kept.project = project;
    pass.next.projects.insert(project.path, std::move(kept));
}

// True when the repository is passed over; one whose state changed is walked after all.
bool CloudPublisher::passOver(Pass& pass, const ProjectSummary& project, ProjectRead& facts) {
    if (!facts.passedOver) return false;
    if (facts.dirty == pass.last.projects.constFind(project.path)->dirty) {
        keepPassedOver(pass, project);
        return true;
    }
    // Its sessions were settled, so none needs a read.
    const bool dirty = facts.dirty;
    pass.passedOver.remove(project.path);
    facts = planReads(pass, project);
    facts.dirty = dirty;
    return false;
}

// The walk of a project was quiet when it needed no look and left nothing in the pass.
void CloudPublisher::rememberProject(Pass& pass, const ProjectSummary& project, const ProjectRead& facts,
                                     std::size_t effectsBefore, qsizetype conversationsBefore) {
    const bool quiet = facts.settled && pass.effects() == effectsBefore;
    if (pass.next.projects.contains(project.path)) pass.next.sound = false;
    pass.next.projects.insert(project.path, ProjectMemo{project, facts.hasGit, facts.dirty, quiet,
                                                        pass.conversations - conversationsBefore});
}

// What a merged pass leaves for the next, unless state it relied on changed meanwhile.
void CloudPublisher::keepLastPass(Pass& pass) {
    if (pass.epoch == m_lastPassEpoch) m_lastPass = std::move(pass.next);
}

void CloudPublisher::forgetLastPass() {
    m_lastPass.reset();
    ++m_lastPassEpoch;
}

// One job for the git checks and transcript reads of the projects, on several threads. A read
// works on a copy of the cursor; the stored cursors change only after a successful save.
Task<std::vector<CloudPublisher::ProjectRead>> CloudPublisher::readProjects(Pass& pass, const QList<ProjectSummary>& projects) {
    std::vector<ProjectRead> plans;
    plans.reserve(std::size_t(projects.size()));
    for (const ProjectSummary& project : projects) plans.push_back(planReads(pass, project));
    const Clock* clock = &m_clock;
    const bool anyWork = std::any_of(plans.begin(), plans.end(), [](const ProjectRead& project) {
        return project.hasGit || std::any_of(project.sessions.begin(), project.sessions.end(), mayHaveGrown);
    });
    // Most idle passes: nothing grew and no project is a repository.
    if (!anyWork) co_return plans;
    auto readAll = [plans = std::move(plans), clock, numbering = pass.numberingWithThinking]() mutable {
        // Threads only for the work that takes time: a status check in a repository, a read.
        std::vector<ProjectRead*> repositories;
        std::vector<SessionRead*> sessions;
        for (ProjectRead& project : plans) {
            if (project.hasGit) repositories.push_back(&project);
            for (SessionRead& read : project.sessions) {
                if (mayHaveGrown(read)) sessions.push_back(&read);
            }
        }
        if (!repositories.empty()) {
            QtConcurrent::blockingMap(&projectReaders(), repositories,
                                      [](ProjectRead* project) { project->dirty = isGitDirty(project->path); });
        }
        // Session by session: a project of many sessions keeps every thread busy too.
        if (!sessions.empty()) {
            QtConcurrent::blockingMap(&projectReaders(), sessions,
                                      [clock, numbering](SessionRead* read) { readSession(*read, numbering, *clock); });
        }
        return std::move(plans);
    };
    std::vector<ProjectRead> reads = co_await inBackground(std::move(readAll));
    co_return reads;
}

namespace {

// Whole projects of about `kGroupSessions` sessions together, in listing order.
std::vector<QList<ProjectSummary>> groupsOf(const QList<ProjectSummary>& projects) {
    std::vector<QList<ProjectSummary>> groups;
    qsizetype from = 0;
    while (from < projects.size()) {
        qsizetype to = from + 1;
        qsizetype sessions = projects[from].sessions.size();
        while (to < projects.size() && sessions + projects[to].sessions.size() <= kGroupSessions) sessions += projects[to++].sessions.size();
        groups.push_back(projects.mid(from, to - from));
        from = to;
    }
    return groups;
}

// The saves under way, oldest first: the store's writer has the next one queued while the
// records after it are built.
class SavesUnderWay {
public:
    bool full() const { return m_saves.size() == kSavesAhead; }
    void add(Task<bool> saving) { m_saves.push_back(std::move(saving)); }
    Task<bool> oldest() {
        Task<bool> saving = std::move(m_saves.front());
        m_saves.pop_front();
        return saving;
    }
    // Every save under way ends before the pass does, those after a failed one too; false
    // when one failed.
    Task<bool> allEnded() {
        bool saved = true;
        while (!m_saves.empty()) {
            Task<bool> saving = oldest();
            const bool ended = co_await std::move(saving);
            saved = saved && ended;
        }
        co_return saved;
    }

private:
    std::deque<Task<bool>> m_saves;
};

} // namespace

// The projects a group at a time, as in a pipeline: the threads read the next group and
// build its records while this one's are queued, and each slice of records is saved while the
// next ones are queued. The first pass over thousands of sessions holds about two groups' records
// and three slices, not all of them. The cursors still change only once the whole pass is saved.
// False when a save failed.
Task<bool> CloudPublisher::readInGroups(Pass& pass, const QList<ProjectSummary>& projects) {
    // Passed over without a repository to look at: nothing of them goes to a thread.
    QList<ProjectSummary> walked;
    walked.reserve(projects.size());
    for (const ProjectSummary& project : projects) {
        if (pass.passedOver.contains(project.path) && !pass.repositories.contains(project.path)) keepPassedOver(pass, project);
        else walked << project;
    }
    const std::vector<QList<ProjectSummary>> groups = groupsOf(walked);
    if (groups.empty()) co_return true;
    SavesUnderWay saving;
    // The existing records outside a group's windows, looked up before its records are saved.
    std::optional<Task<std::vector<Deletion>>> looking;
    auto keepDeletions = [&pass](std::vector<Deletion> found) {
        pass.deletions.insert(pass.deletions.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    };
    bool saved = true;
    Task<std::vector<ProjectRead>> reading = readProjects(pass, groups.front());
    for (std::size_t g = 0; g < groups.size() && saved; ++g) {
        std::vector<ProjectRead> reads = co_await std::move(reading);
        if (g + 1 < groups.size()) reading = readProjects(pass, groups[g + 1]);
        if (looking) keepDeletions(co_await std::move(*looking));
        std::vector<Deletion> windows;
        for (const ProjectRead& project : reads) {
            for (const SessionRead& read : project.sessions) queueDeletions(pass, read, windows);
        }
        looking = existingDeletions(std::move(windows));
        for (std::size_t i = 0; i < reads.size() && saved; ++i) {
            const ProjectSummary& project = groups[g][qsizetype(i)];
            if (passOver(pass, project, reads[i])) continue;
            const std::size_t effectsBefore = pass.effects();
            const qsizetype conversationsBefore = pass.conversations;
            for (SessionRead& read : reads[i].sessions) {
                publishSession(pass, project, reads[i], read);
                // The saves bound the pass: each starts as soon as its slice is queued.
                if (pass.batch.size() < CloudStore::kSliceSize) continue;
                if (saving.full()) {
                    Task<bool> oldest = saving.oldest();
                    saved = co_await std::move(oldest);
                }
                if (!saved) break;
                saving.add(saveQueued(pass, true));
            }
            rememberProject(pass, project, reads[i], effectsBefore, conversationsBefore);
        }
        // A read under way ends before the pass does: it works on this pass's plans.
        if (!saved && g + 1 < groups.size()) co_await std::move(reading);
    }
    Task<bool> ending = saving.allEnded();
    const bool ended = co_await std::move(ending);
    saved = saved && ended;
    if (looking) keepDeletions(co_await std::move(*looking));
    co_return saved;
}

// A stored cursor whose transcript the listing found no longer than its read has nothing new;
// most sessions of a pass are so, and need no look of their own.
bool CloudPublisher::mayHaveGrown(const SessionRead& read) {
    if (read.cursor || read.hostStatus) return true;
    const qint64 listed = read.session->fileSize;
    return listed < 0 || quint64(listed) != read.stored->reader.offset();
}

void CloudPublisher::readSession(SessionRead& read, bool numberingWithThinking, const Clock& clock) {
    if (!read.cursor) {
        // Without the listing's size (or when it may be old): a transcript that has not grown
        // since the cursor's read has nothing new, one stat.
        if ((read.session->fileSize < 0 || read.hostStatus) &&
            fileSize(read.stored->reader.url()) == read.stored->reader.offset())
            return;
        // The stored cursors do not change while a pass reads.
        read.cursor = *read.stored;
    }
    const qint64 old = read.cursor->nextPosition;
    if (!read.fresh) {
        const QList<TranscriptItem> items = read.cursor->reader.readNew(clock);
        read.count = items.size();
        read.skip = skipBound(read.fresh, numberingWithThinking, read.publishedEnd, read.count);
        read.lastAssistantText = turnText(items);
        read.records = messageRecords(read.session->id, old + read.skip, items);
        return;
    }
    // A session met afresh sends only its last items: only those are built.
    const TranscriptReader::LazyItems lazy = read.cursor->reader.readNewLazily(clock);
    read.skip = skipBound(read.fresh, numberingWithThinking, read.publishedEnd, lazy.size());
    const QList<TranscriptItem> items = lazy.build(qsizetype(read.skip), lazy.size());
    read.count = read.skip + items.size();
    read.lastAssistantText = turnText(items);
    read.records = messageRecords(read.session->id, old + read.skip, items);
    // The turn's text may stand before the items sent.
    for (qint64 end = read.skip; !read.lastAssistantText && end > 0;) {
        const qint64 start = std::max<qint64>(0, end - kResendWindow);
        read.lastAssistantText = turnText(lazy.build(qsizetype(start), qsizetype(end)));
        end = start;
    }
}

// The pass's project records go out before its message records; a save that comes while
// another waits for them waits too.
Task<void> CloudPublisher::projectRecordsSaved(Pass& pass) {
    if (!pass.projectRecords) {
        if (pass.projectRecordsTaken) co_await pass.projectRecordsDone;
        co_return;
    }
    Task<void> saving = std::move(*pass.projectRecords);
    pass.projectRecords.reset();
    pass.projectRecordsTaken = true;
    try {
        co_await std::move(saving);
    } catch (...) {
        pass.projectRecordsDone.set();
        throw;
    }
    pass.projectRecordsDone.set();
}

// Saves the queued records, or with `wholeSlices` only as many as fill whole slices (the rest
// stays queued: a short slice costs a transaction like a full one); false (and the status says
// why) when the save failed.
Task<bool> CloudPublisher::saveQueued(Pass& pass, bool wholeSlices) {
    Task<void> projects = projectRecordsSaved(pass);
    co_await std::move(projects);
    // A purge that began while this pass read must not see the session saved again.
    pass.purged = SessionSummary::purgedIDs();
    dropPurged(pass);
    const std::size_t slice = CloudStore::kSliceSize;
    const std::size_t count = wholeSlices ? pass.batch.size() / slice * slice : pass.batch.size();
    std::vector<clouddb::Record> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) records.push_back(std::move(pass.batch[i].record));
    pass.batch.erase(pass.batch.begin(), pass.batch.begin() + qsizetype(count));
    pass.saved += records.size();
    QString failure;
    try {
        co_await m_store.save(std::move(records), clouddb::SavePolicy::AllKeys);
    } catch (const std::exception& error) {
        failure = localizedText(error);
        if (failure.isEmpty()) failure = QStringLiteral("Unbekannter Fehler");
    }
    if (failure.isNull()) co_return true;
    m_status.set(QStringLiteral("Fehler: ") + failure);
    co_return false;
}

// The rest of the records, then the deletions; the number of records the pass saved, none
// when a save failed.
Task<std::optional<std::size_t>> CloudPublisher::saveBatch(Pass& pass) {
    Task<bool> saving = saveQueued(pass, false);
    if (!co_await std::move(saving)) co_return std::nullopt;
    const std::size_t recordCount = pass.saved;

    std::vector<clouddb::RecordID> ids;
    try {
        for (const Deletion& deletion : pass.deletions) {
            for (qint64 p = deletion.from; p < deletion.to; ++p) ids.push_back(ZRMessage::recordID(deletion.sessionID, p));
            if (ids.size() < kDeleteSlice) continue;
            co_await m_store.deleteRecords(std::exchange(ids, {}));
        }
        if (!ids.empty()) co_await m_store.deleteRecords(std::move(ids));
    } catch (const std::exception&) {
        // The records outside the window stay in the zone.
    }
    co_return recordCount;
}

// What a successful save makes true: the cursors, ends and conversations of the pass.
void CloudPublisher::commitPass(Pass& pass, std::size_t recordCount) {
    // Sessions marked purged during the save keep their merged cursor, so the purge that waits
    // for this pass deletes everything it saved; they get no notification.
    const QSet<QString> purgedNow = SessionSummary::purgedIDs();
    auto purgedLate = [&](const QString& id) { return purgedNow.contains(id.toLower()); };
    pass.waitingEdges.removeIf([&](const Pass::WaitingEdge& edge) { return purgedLate(edge.sessionID); });
    pass.finishedEdges.removeIf([&](const Pass::FinishedEdge& edge) { return purgedLate(edge.sessionID); });

    m_cursors.edit([&](auto& cursors) { cursors.insert(pass.newCursors); });
    Defaults::shared().set(kNumberingWithThinkingKey, true);
    m_publishedEnds.edit([&](auto& ends) {
        for (auto it = pass.newCursors.cbegin(); it != pass.newCursors.cend(); ++it) ends.insert(it.key(), it->nextPosition);
    });
    storePublishedEnds();
    m_publishedConversations.edit([&](auto& conversations) { conversations.insert(pass.newConversations); });
    m_previousStatuses.edit([&](auto& statuses) { statuses.insert(pass.newStatuses); });
    forgetBusyMarks(pass);
    m_lastAssistantTexts.edit([&](auto& texts) { texts.insert(pass.newAssistantTexts); });
    keepLastPass(pass);
    m_status.set(timeOfDay(m_clock.now()) + QStringLiteral(": %1 Records gesendet").arg(recordCount));
    const qsizetype conversations = pass.conversations;
    hostLog(QStringLiteral("cloud"),
            [&] { return QStringLiteral("%1 Records gesendet (%2 Unterhaltungen)").arg(recordCount).arg(conversations); });
}

// The busy marks this pass recorded as statuses are settled; a session marked again meanwhile
// keeps its newer mark.
void CloudPublisher::forgetBusyMarks(const Pass& pass) {
    for (auto it = pass.busyMarks.cbegin(); it != pass.busyMarks.cend(); ++it) {
        if (m_busySincePass.value(it.key()) == *it) m_busySincePass.remove(it.key());
    }
}

void CloudPublisher::dropPurged(Pass& pass) {
    if (pass.purged.isEmpty()) return;
    auto purged = [&](const QString& id) { return pass.purged.contains(id.toLower()); };
    std::erase_if(pass.batch, [&](const Pass::Queued& queued) { return purged(queued.sessionID); });
    std::erase_if(pass.deletions, [&](const Deletion& deletion) { return purged(deletion.sessionID); });
    auto purgedEntry = [&](const auto& entry) { return purged(entry.key()); };
    pass.newCursors.removeIf(purgedEntry);
    pass.newStatuses.removeIf(purgedEntry);
    pass.newConversations.removeIf(purgedEntry);
    pass.newAssistantTexts.removeIf(purgedEntry);
    pass.waitingEdges.removeIf([&](const Pass::WaitingEdge& edge) { return purged(edge.sessionID); });
    pass.finishedEdges.removeIf([&](const Pass::FinishedEdge& edge) { return purged(edge.sessionID); });
}

CloudPublisher::ProjectRead CloudPublisher::planReads(Pass& pass, const ProjectSummary& project) {
    ProjectRead facts{.path = project.path, .hasGit = pass.repositories.contains(project.path)};
    if (pass.passedOver.contains(project.path)) {
        facts.passedOver = true;
        return facts;
    }
    facts.sessions.reserve(std::size_t(project.sessions.size()));
    QDateTime latestActivity;
    for (const SessionSummary& session : project.sessions) {
        // Purged sessions take part: another session does not become the latest by a purge.
        if (facts.latest.isNull() || session.lastActivity > latestActivity) {
            facts.latest = session.id;
            latestActivity = session.lastActivity;
        }
        const QString& id = session.id;
        // The same transcript name in two folders: the first in listing order stands for it.
        if (!pass.sameLayout) {
            QString& place = pass.next.places[id];
            if (!place.isNull()) {
                pass.next.sound = false;
                continue;
            }
            place = project.path;
        }
        if (!pass.purged.isEmpty() && pass.purged.contains(id.toLower())) continue;
        const auto stored = m_cursors->constFind(id);
        // A cursor on another file than the session's would number another transcript's items.
        const bool carriesOn = stored != m_cursors->cend() && sameText(stored->reader.url(), session.fileURL);
        SessionRead read{.session = &session,
                         .stored = carriesOn ? &*stored : nullptr,
                         .cursor = carriesOn ? std::nullopt : std::optional<Cursor>(Cursor{TranscriptReader(session.fileURL), 0}),
                         .fresh = !carriesOn,
                         .hostStatus = m_hostAgentSessions->contains(id) || m_sessionStatuses->contains(id) ||
                                       m_hostDrivenSessions->contains(id)};
        if (!carriesOn) {
            if (const auto end = m_publishedEnds->constFind(id); end != m_publishedEnds->cend()) read.publishedEnd = *end;
        }
        facts.settled = facts.settled && !mayHaveGrown(read);
        facts.sessions.push_back(std::move(read));
    }

    return facts;
}

void CloudPublisher::publishSession(Pass& pass, const ProjectSummary& project, const ProjectRead& facts, SessionRead& read) {
    const SessionSummary& session = *read.session;
    const QString& id = session.id;
    if (read.cursor) read.cursor->nextPosition += read.count;
    const TranscriptReader& reader = read.current().reader;

    const SessionStatus step = statusStep(pass, session, reader);
    const bool openChanges =
        !facts.hasGit ? reader.hasOpenChanges() : facts.dirty && (reader.hasOpenChanges() || id == facts.latest);
    queueConversation(pass, ConversationFacts{project, session, step, openChanges, reader.stats()});

    ++pass.conversations;
    std::optional<Status> previous;
    if (const auto found = m_previousStatuses->constFind(id); found != m_previousStatuses->cend()) previous = *found;
    if (previous != step.status) pass.newStatuses.insert(id, step.status);
    // Only the excerpt a finished notification shows is kept, not the whole answer.
    if (read.lastAssistantText) pass.newAssistantTexts.insert(id, notificationExcerpt(read.lastAssistantText).value_or(QString()));
    noteEdge(pass, project, session, step, previous);

    for (clouddb::Record& record : read.records) pass.batch.push_back({id, std::move(record)});
    if (read.cursor) pass.newCursors.insert(id, std::move(*read.cursor));
    read.records = {};
}

// The conversation is built and queued only when one of its facts differs from the published
// one; the project's name and the resume command follow from the paths and the session.
void CloudPublisher::queueConversation(Pass& pass, const ConversationFacts& facts) {
    const QString& id = facts.session.id;
    const std::optional<QString> model = pass.models.value(id);
    const QString mode = modeSetting(pass.modes, id);
    const auto published = m_publishedConversations->constFind(id);
    if (published != m_publishedConversations->cend() && published->status == facts.step.status &&
        published->drivenByXcode == facts.step.xcodeDriven &&
        published->controlledByPhone == m_hostAgentSessions->contains(id) && published->hasOpenChanges == facts.openChanges &&
        published->lastActivity == facts.session.lastActivity && published->stats == facts.stats &&
        sameText(published->title, facts.session.title) && sameText(published->projectPath, facts.project.path) &&
        sameText(published->transcriptPath, facts.session.fileURL) &&
        sameText(published->modelSetting, model.value_or(QString())) && sameText(published->modeSetting, mode) &&
        sameText(published->hostID, pass.hostID) && sameText(published->hostName, pass.hostName)) {
        return;
    }
    ZRConversation conversation{.sessionID = id,
                                .title = facts.session.title,
                                .projectPath = facts.project.path,
                                .projectName = lastPathComponent(facts.project.path),
                                .lastActivity = facts.session.lastActivity,
                                .status = facts.step.status,
                                .drivenByXcode = facts.step.xcodeDriven,
                                .controlledByPhone = m_hostAgentSessions->contains(id),
                                .hasOpenChanges = facts.openChanges,
                                .stats = facts.stats,
                                .transcriptPath = facts.session.fileURL,
                                .resumeCommand = makeResumeCommand(facts.project.path, facts.session.fileURL, id),
                                .modelSetting = model.value_or(QString()),
                                .modeSetting = mode,
                                .hostID = pass.hostID,
                                .hostName = pass.hostName};
    pass.batch.push_back({id, conversation.toRecord()});
    // Kept for the next comparison and the session list; the command follows from the rest.
    conversation.resumeCommand = QString();
    pass.newConversations.insert(id, std::move(conversation));
}

// Numbering: the read fixed which of its items are sent; a session met afresh also has the
// records outside that window deleted, those of them that exist.
void CloudPublisher::queueDeletions(const Pass& pass, const SessionRead& read, std::vector<Deletion>& windows) {
    if (!read.fresh) return;
    const qint64 next = read.current().nextPosition + read.count;
    if (pass.numberingWithThinking && read.publishedEnd && next >= *read.publishedEnd) return;
    const QString& id = read.session->id;
    windows.push_back({id, next, next + kResendWindow});
    const qint64 windowStart = next - std::min(next, kResendWindow);
    if (!pass.numberingWithThinking && windowStart >= 1) {
        windows.push_back({id, std::max<qint64>(0, windowStart - kResendWindow), windowStart});
    }
}

namespace {

// The position a message record's name gives after its session's prefix, as the host writes
// it; none for other names, such as those of a session whose identifier only begins so.
std::optional<qint64> positionAfter(QStringView name, qsizetype prefixSize) {
    const QStringView digits = name.mid(prefixSize);
    const bool canonical = !digits.isEmpty() && digits.size() < 19 && (digits.size() == 1 || digits.front() != u'0') &&
                           std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (!canonical) return std::nullopt;
    return digits.toLongLong();
}

} // namespace

// Of the windows, the records that exist, in the windows' order: in a first pass over an empty
// zone none do, and nothing is sent for them. A failed lookup finds none, so they stay.
Task<std::vector<CloudPublisher::Deletion>> CloudPublisher::existingDeletions(std::vector<Deletion> windows) {
    std::vector<Deletion> existing;
    if (windows.empty()) co_return existing;
    QStringList prefixes;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        // A session's windows follow one another.
        if (w == 0 || windows[w].sessionID != windows[w - 1].sessionID) prefixes << QStringLiteral("msg-") + windows[w].sessionID + u'-';
    }
    std::vector<clouddb::RecordID> found;
    try {
        Task<std::vector<clouddb::RecordID>> looking = m_store.recordIDsWithPrefixes(prefixes);
        found = co_await std::move(looking);
    } catch (const std::exception&) {
        co_return existing;
    }
    QHash<QString, std::vector<qint64>> positions; // of each session's existing records, ascending
    for (const QString& prefix : prefixes) positions.insert(prefix.mid(4, prefix.size() - 5), {});
    for (const clouddb::RecordID& id : found) {
        const qsizetype dash = id.recordName.lastIndexOf(u'-');
        const auto session = positions.find(id.recordName.mid(4, dash - 4));
        const std::optional<qint64> position = positionAfter(id.recordName, dash + 1);
        if (dash > 4 && session != positions.end() && position) session->push_back(*position);
    }
    for (auto& list : positions) std::sort(list.begin(), list.end());
    for (const Deletion& window : windows) {
        const std::vector<qint64>& list = positions[window.sessionID];
        for (auto p = std::lower_bound(list.begin(), list.end(), window.from); p != list.end() && *p < window.to; ++p) {
            // Consecutive positions stay one range.
            if (!existing.empty() && existing.back().sessionID == window.sessionID && existing.back().to == *p) ++existing.back().to;
            else existing.push_back({window.sessionID, *p, *p + 1});
        }
    }
    co_return existing;
}

// The status the phone sees: the host's own agents report theirs; only a session no agent of
// this host held is guessed from its transcript.
CloudPublisher::SessionStatus CloudPublisher::statusStep(Pass& pass, const SessionSummary& session,
                                                         const TranscriptReader& reader) {
    const QString& id = session.id;
    expireExplicitStatus(id, reader.turnInProgress(), session.lastActivity);
    const Status explicitStatus = m_sessionStatuses->value(id, Status::idle);
    SessionStatus step;
    if (explicitStatus != Status::idle) {
        step.status = explicitStatus;
        return step;
    }
    if (takesStatusFromHost(id, reader.offset())) return step;
    if (reader.turnInProgress() && session.lastActivity.msecsTo(m_clock.now()) < kXcodeTurnMsecs) {
        step.xcodeDriven = true;
        pass.xcodeDriven.insert(id);
        step.hint = reader.pendingHint(m_clock);
        if (step.hint) pass.xcodeWaiting.insert(id);
        step.status = step.hint ? Status::waiting : Status::running;
    }
    return step;
}

bool CloudPublisher::takesStatusFromHost(const QString& sessionID, quint64 transcriptEnd) {
    if (m_hostAgentSessions->contains(sessionID)) return true;
    const auto entry = m_hostDrivenSessions->constFind(sessionID);
    // A console's agent still writes; its session is measured once the agent is gone.
    if (entry == m_hostDrivenSessions->cend() || m_consoleSessions->contains(sessionID)) return false;
    const qint64 end = qint64(transcriptEnd);
    if (*entry >= 0 && end <= *entry) return true;
    // Measured now, or grown since: then another program writes to it.
    const bool measured = *entry < 0;
    m_hostDrivenSessions.edit([&](auto& sessions) {
        if (measured) sessions.insert(sessionID, end);
        else sessions.remove(sessionID);
    });
    storeHostDrivenSessions();
    return measured;
}

void CloudPublisher::noteEdge(Pass& pass, const ProjectSummary& project, const SessionSummary& session,
                              const SessionStatus& step, std::optional<Status> previous) {
    const QString& id = session.id;
    // Busy since the last pass that recorded it, also when no pass saw it busy: a quick first
    // answer ends a turn like any other.
    if (const auto busy = m_busySincePass.constFind(id); busy != m_busySincePass.cend()) {
        pass.busyMarks.insert(id, *busy);
        if (step.status == Status::idle) previous = Status::running;
    }
    if (!previous) return;
    if ((*previous == Status::running || *previous == Status::waiting) && step.status == Status::idle && !step.hint) {
        pass.finishedEdges << Pass::FinishedEdge{id, lastPathComponent(project.path), session.title,
                                                 m_interruptedTurns.contains(id)};
    } else if ((*previous == Status::idle || *previous == Status::running) && step.status == Status::waiting && step.hint) {
        pass.waitingEdges << Pass::WaitingEdge{id, session.title, *step.hint};
    }
}

Task<void> CloudPublisher::postEdges(Pass& pass) {
    auto newID = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); };
    for (const Pass::WaitingEdge& edge : pass.waitingEdges) {
        const QString body = notificationExcerpt(edge.hint).value_or(QStringLiteral("Der Agent wartet auf dich."));
        ZRNotification note{.id = newID(),
                            .sessionID = edge.sessionID,
                            .conversationTitle = edge.title,
                            .message = QStringLiteral("In Xcode: ") + body,
                            .kind = ZRNotification::Kind::needsInput,
                            .createdAt = m_clock.now(),
                            .promptID = QString()};
        co_await postNotification(std::move(note));
    }
    for (const Pass::FinishedEdge& edge : pass.finishedEdges) {
        QString excerpt; // empty: nothing to show
        if (auto it = pass.newAssistantTexts.constFind(edge.sessionID); it != pass.newAssistantTexts.cend()) {
            excerpt = *it;
        } else if (auto kept = m_lastAssistantTexts->constFind(edge.sessionID); kept != m_lastAssistantTexts->cend()) {
            excerpt = *kept;
        }
        const QString body = !excerpt.isEmpty() ? excerpt
                             : edge.interrupted ? QStringLiteral("Abgebrochen.")
                                                : QStringLiteral("Der Agent ist fertig.");
        if (edge.interrupted) m_interruptedTurns.remove(edge.sessionID);
        const QString message =
            edge.projectName.isEmpty() ? body : edge.projectName + QStringLiteral(" · ") + edge.title + u'\n' + body;
        ZRNotification note{.id = newID(),
                            .sessionID = edge.sessionID,
                            .conversationTitle = edge.title,
                            .message = message,
                            .kind = ZRNotification::Kind::finished,
                            .createdAt = m_clock.now(),
                            .promptID = QString()};
        co_await postNotification(std::move(note));
    }
}

} // namespace pontavo
