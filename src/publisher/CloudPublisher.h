#pragma once

#include "cloud/records/ZRConversation.h"
#include "cloud/records/ZRNotification.h"
#include "cloud/records/ZRSkill.h"
#include "cloud/records/ZRStats.h"
#include "cloud/settings/SessionSettings.h"
#include "platform/Observable.h"
#include "platform/async/AsyncMutex.h"
#include "platform/async/Stop.h"
#include "platform/async/Task.h"
#include "platform/clouddb/CloudRecord.h"
#include "workspace/discovery/ProjectDiscovery.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThreadPool;

namespace pontavo {

class Clock;
class CloudStore;

// What the user shares with the phone: projects one by one, and folders with every project
// below them.
struct SharedProjects {
    QSet<QString> projects;  // each exactly as the project list gave it
    QStringList folders;     // standardised paths; kept sorted once the user adds one

    friend bool operator==(const SharedProjects&, const SharedProjects&) = default;
};

// True when `path` equals one of `folders` or lies below it. Case-sensitive; never resolves.
bool isInSharedFolder(const QString& path, const QStringList& folders);

// One line of at most 140 characters (then "…") of agent Markdown, for a notification's
// message; none when nothing is left to show.
std::optional<QString> notificationExcerpt(const std::optional<QString>& text);

// The shell command that resumes a session in a terminal, from its project folder.
QString makeResumeCommand(const QString& projectPath, const QString& transcriptPath, const QString& sessionID);

// Mirrors the shared projects and their agent sessions into the cloud zone, sends the
// heartbeat, posts notifications to the phone, and holds the sharing, pause and session-status
// state the rest of the host reads. One per process; main thread only.
//
// Observers: each field has its change signal. Assigning a whole new value tells only on a
// real change, except for the fields whose values do not compare and for `sharedProjects`,
// `statusChangedAt`, `postedNotifications` and the two caches, which tell on every
// assignment; changing one entry in place always tells.
class CloudPublisher : public QObject {
    Q_OBJECT

public:
    using Status = ZRConversation::Status;

    // Per session: the transcript reader and the position its next new item gets.
    struct Cursor {
        TranscriptReader reader;
        qint64 nextPosition = 0;
    };

    struct StatusSince {
        Status status = Status::idle;
        QDateTime date;
        friend bool operator==(const StatusSince&, const StatusSince&) = default;
    };

    struct PostedNotification {
        clouddb::RecordID id;
        QDateTime date; // of its successful save
        friend bool operator==(const PostedNotification&, const PostedNotification&) = default;
    };

    struct IconCheck {
        QDateTime checked; // when the lookup started
        std::optional<QByteArray> icon;
        friend bool operator==(const IconCheck&, const IconCheck&) = default;
    };

    struct PlatformCheck {
        QDateTime checked; // when the lookup finished
        QStringList platforms;
        friend bool operator==(const PlatformCheck&, const PlatformCheck&) = default;
    };

    using VersionProvider = std::function<std::optional<QString>()>;

    // Reads the sharing, pause, published-end and purge settings; everything else starts empty.
    CloudPublisher(CloudStore& store, Clock& clock, QObject* parent = nullptr);
    ~CloudPublisher() override;

    // ---- State ----

    const QHash<QString, qint64>& publishedEnds() const { return m_publishedEnds; }
    const QString& status() const { return m_status; }
    const SharedProjects& sharedProjects() const { return m_sharedProjects; }
    const QHash<QString, Status>& sessionStatuses() const { return m_sessionStatuses; }
    const QHash<QString, StatusSince>& statusChangedAt() const { return m_statusChangedAt; }
    const QSet<QString>& hostAgentSessions() const { return m_hostAgentSessions; }
    const QSet<QString>& xcodeDrivenSessions() const { return m_xcodeDrivenSessions; }
    const QSet<QString>& xcodeWaitingSessions() const { return m_xcodeWaitingSessions; }
    const QHash<QString, Cursor>& cursors() const { return m_cursors; }
    // As saved, without the resume command: that follows from the paths and the session.
    const QHash<QString, ZRConversation>& publishedConversations() const { return m_publishedConversations; }
    const QHash<QString, Status>& previousStatuses() const { return m_previousStatuses; }
    // Per session, the excerpt of its last turn's answer a finished notification shows; empty
    // when there is nothing to show.
    const QHash<QString, QString>& lastAssistantTexts() const { return m_lastAssistantTexts; }
    const QList<PostedNotification>& postedNotifications() const { return m_postedNotifications; }
    const VersionProvider& updateVersionProvider() const { return m_updateVersionProvider; }
    const std::optional<QDateTime>& versionFieldsRejectedAt() const { return m_versionFieldsRejectedAt; }
    bool isPaused() const { return m_isPaused; }
    int purgedCount() const { return m_purgedCount; }
    const QHash<QString, IconCheck>& projectIcons() const { return m_projectIcons; }
    const QHash<QString, QString>& publishedSkills() const { return m_publishedSkills; }
    const QHash<QString, PlatformCheck>& projectPlatforms() const { return m_projectPlatforms; }
    const QSet<QString>& platformLookups() const { return m_platformLookups; }
    // Sessions whose status comes from this host's agents, never from a guess on their
    // transcript: per session, the transcript's length once no agent of this host held it any
    // more (-1 until a pass has measured it). An entry ends when the transcript grows past it,
    // as another program then drives the session. Kept across restarts.
    const QHash<QString, qint64>& hostDrivenSessions() const { return m_hostDrivenSessions; }
    // Sessions whose agent runs in a console of this Mac.
    const QSet<QString>& consoleSessions() const { return m_consoleSessions; }

    // Written by the command executor: the explicit status of a session whose agent this host
    // runs (idle counts as none), and the sessions it runs for the phone.
    void setSessionStatuses(QHash<QString, Status> statuses);
    void setSessionStatus(const QString& sessionID, Status status);
    void removeSessionStatus(const QString& sessionID);
    void setHostAgentSessions(QSet<QString> sessions);
    void insertHostAgentSession(const QString& sessionID);
    void removeHostAgentSession(const QString& sessionID);
    // The turn of the session that ends next was interrupted: its finished notification says so
    // unless the turn had a text of its own.
    void noteInterruptedTurn(const QString& sessionID);

    // Written by the console: an agent of this Mac's console holds the session. Once it is gone
    // the session is idle until another program writes to its transcript.
    void insertConsoleSession(const QString& sessionID);
    void removeConsoleSession(const QString& sessionID);

    // Set once by the app entry: the version of an available update, if any.
    void setUpdateVersionProvider(VersionProvider provider);

    // ---- Reading ----

    // The explicit status when it is not idle, else waiting or running for a session the last
    // pass found driven by Xcode, else idle.
    Status effectiveStatus(const QString& sessionID) const;
    // Over the published conversations: waiting, else running, else idle.
    Status overallStatus() const;
    // The published conversations that are not idle, with their effective status, newest first.
    QList<ZRConversation> activeConversations() const;
    // The statistics last saved for the session in this run.
    std::optional<ZRStats> publishedStats(const QString& sessionID) const;

    // ---- Sharing, pause, purge ----

    void setPaused(bool paused);
    // Forgets which sessions the phone purged and publishes again.
    void clearPurgedSessions();
    void setProjectShared(bool shared, const QString& path);
    // Shares a folder (its standardised path) with every project below it.
    void addSharedFolder(const QString& folder);
    void removeSharedFolder(const QString& path);

    // Marks the session purged, deletes its message and conversation records and forgets what
    // was published of it. Throws the cloud store's error when the listing or the deletion
    // fails; the session then stays marked.
    Task<void> purge(QString sessionID);

    // ---- Publishing ----

    // The publish loop: starts the heartbeat, then a pass, then waits for 5 seconds,
    // "publishRequested" or "hostBecameReachable", until `stop`. Never fails.
    Task<void> start(StopToken stop = {});
    // One publish pass. Never fails; its outcome is `status`.
    Task<void> publishOnce();
    // Saves the heartbeat every 60 seconds (5 after a failure) or on "hostBecameReachable",
    // until `stop`. Never fails.
    Task<void> runHeartbeat(StopToken stop = {});
    // Saves the notification's record with up to four attempts. Never throws.
    Task<void> postNotification(ZRNotification notification);
    // Deletes the notification records this run posted more than 900 seconds ago.
    Task<void> pruneNotifications();
    // Saves the record of each project whose facts changed since its last successful save.
    Task<void> publishProjects(QStringList paths);
    // Starts a platform lookup for the path unless one runs or the cached one is fresh.
    void refreshPlatforms(const QString& path);
    // Ends an explicit status the transcript shows to be over.
    void expireExplicitStatus(const QString& sessionID, bool turnInProgress, const QDateTime& lastActivity);

signals:
    void publishedEndsChanged();
    void statusChanged();
    void sharedProjectsChanged();
    void sessionStatusesChanged();
    void statusChangedAtChanged();
    void hostAgentSessionsChanged();
    void xcodeDrivenSessionsChanged();
    void xcodeWaitingSessionsChanged();
    void cursorsChanged();
    void publishedConversationsChanged();
    void previousStatusesChanged();
    void lastAssistantTextsChanged();
    void postedNotificationsChanged();
    void updateVersionProviderChanged();
    void versionFieldsRejectedAtChanged();
    void isPausedChanged();
    void purgedCountChanged();
    void projectIconsChanged();
    void publishedSkillsChanged();
    void projectPlatformsChanged();
    void platformLookupsChanged();
    void hostDrivenSessionsChanged();
    void consoleSessionsChanged();

private:
    // What a pass looks up of its projects on a thread: the stale icons (as of `started`), and
    // every project's skills and repository address, in the order of `paths`.
    struct ProjectLookups {
        QStringList paths;
        QDateTime started;
        QStringList staleIcons;
        QList<std::optional<QByteArray>> icons; // of staleIcons
        QList<QList<ZRSkill>> skills;
        QList<std::optional<QString>> repoURLs;
        QSet<QString> repositories; // the projects with a .git
    };
    static ProjectLookups lookUpProjects(QStringList paths, const QHash<QString, IconCheck>& icons, QDateTime started);
    struct ChangedProject {
        QString path;
        QString print; // its fingerprint
        QString recordName;
        clouddb::Record record;
    };
    void noteProjectLookups(const ProjectLookups& found);
    std::vector<ChangedProject> changedProjects(const ProjectLookups& found) const;
    Task<void> saveProjects(ProjectLookups found);

    struct Pass;
    struct Listing;
    struct ProjectRead;
    struct SessionRead;
    struct Deletion;

    struct SessionStatus;
    struct ConversationFacts;

    // What the last pass that merged its outcome met of a project.
    struct ProjectMemo {
        ProjectSummary project;
        bool hasGit = false;
        bool dirty = false;
        // Its sessions were neither read nor published, and none had a status from this host:
        // with the same sessions and inputs, the next pass would do nothing for it either.
        bool quiet = false;
        qsizetype conversations = 0; // of its sessions the pass counted
    };
    // The last merged pass's listing and the inputs every session's record repeats.
    struct LastPass {
        QString hostID;
        QString hostName;
        SessionSettingTable models;
        SessionSettingTable modes;
        QSet<QString> purged;
        bool numberingWithThinking = false;
        QDateTime at;
        QHash<QString, ProjectMemo> projects; // by path
        QHash<QString, QString> places;       // each session's project, the first in listing order
        bool sound = true;                    // no session or project path was listed twice
    };

    // The phases of a pass, in order.
    Task<Listing> listShared(SharedProjects shared);
    Pass beginPass(Listing& found);
    void passOverQuietProjects(Pass& pass, const QList<ProjectSummary>& projects) const;
    void keepPassedOver(Pass& pass, const ProjectSummary& project);
    void rememberProject(Pass& pass, const ProjectSummary& project, const ProjectRead& facts, std::size_t effectsBefore,
                         qsizetype conversationsBefore);
    bool passOver(Pass& pass, const ProjectSummary& project, ProjectRead& facts);
    void keepLastPass(Pass& pass);
    void forgetLastPass();
    Task<bool> readInGroups(Pass& pass, const QList<ProjectSummary>& projects);
    Task<std::vector<ProjectRead>> readProjects(Pass& pass, const QList<ProjectSummary>& projects);
    ProjectRead planReads(Pass& pass, const ProjectSummary& project);
    static bool mayHaveGrown(const SessionRead& read);
    static void readSession(SessionRead& read, bool numberingWithThinking, const Clock& clock);
    Task<void> projectRecordsSaved(Pass& pass);
    Task<bool> saveQueued(Pass& pass, bool wholeSlices);
    Task<std::optional<std::size_t>> saveBatch(Pass& pass);
    void commitPass(Pass& pass, std::size_t recordCount);
    void settleUnsaved(Pass& pass);
    void publishSession(Pass& pass, const ProjectSummary& project, const ProjectRead& facts, SessionRead& read);
    void queueConversation(Pass& pass, const ConversationFacts& facts);
    static void queueDeletions(const Pass& pass, const SessionRead& read, std::vector<Deletion>& windows);
    Task<std::vector<Deletion>> existingDeletions(std::vector<Deletion> windows);
    SessionStatus statusStep(Pass& pass, const SessionSummary& session, const TranscriptReader& reader);
    // `previous`: the status the last pass recorded, if any.
    void noteEdge(Pass& pass, const ProjectSummary& project, const SessionSummary& session, const SessionStatus& step,
                  std::optional<Status> previous);
    bool takesStatusFromHost(const QString& sessionID, quint64 transcriptEnd);
    void markHostDriven(const QString& sessionID);
    void storeHostDrivenSessions();
    Task<void> postEdges(Pass& pass);
    void dropPurged(Pass& pass);
    void forgetBusyMarks(const Pass& pass);
    void storePublishedEnds();
    void recountPurged();

    template<typename Fn>
    std::function<void()> teller(Fn signal) {
        return [this, signal] { (this->*signal)(); };
    }

    CloudStore& m_store;
    Clock& m_clock;
    StopSource m_lifetime;
    AsyncMutex m_purgeGate; // a purge and a pass never touch one session at the same time
    std::unique_ptr<QThreadPool> m_platformRunner;

    Observable<QHash<QString, qint64>> m_publishedEnds{teller(&CloudPublisher::publishedEndsChanged)};
    Observable<QString> m_status{teller(&CloudPublisher::statusChanged)};
    Observable<SharedProjects, Tell::Always> m_sharedProjects{teller(&CloudPublisher::sharedProjectsChanged)};
    Observable<QHash<QString, Status>> m_sessionStatuses{teller(&CloudPublisher::sessionStatusesChanged)};
    Observable<QHash<QString, StatusSince>, Tell::Always> m_statusChangedAt{
        teller(&CloudPublisher::statusChangedAtChanged)};
    Observable<QSet<QString>> m_hostAgentSessions{teller(&CloudPublisher::hostAgentSessionsChanged)};
    Observable<QSet<QString>> m_xcodeDrivenSessions{teller(&CloudPublisher::xcodeDrivenSessionsChanged)};
    Observable<QSet<QString>> m_xcodeWaitingSessions{teller(&CloudPublisher::xcodeWaitingSessionsChanged)};
    Observable<QHash<QString, Cursor>, Tell::Always> m_cursors{teller(&CloudPublisher::cursorsChanged)};
    Observable<QHash<QString, ZRConversation>> m_publishedConversations{
        teller(&CloudPublisher::publishedConversationsChanged)};
    Observable<QHash<QString, Status>> m_previousStatuses{teller(&CloudPublisher::previousStatusesChanged)};
    Observable<QHash<QString, QString>> m_lastAssistantTexts{teller(&CloudPublisher::lastAssistantTextsChanged)};
    Observable<QList<PostedNotification>, Tell::Always> m_postedNotifications{
        teller(&CloudPublisher::postedNotificationsChanged)};
    Observable<VersionProvider, Tell::Always> m_updateVersionProvider{
        teller(&CloudPublisher::updateVersionProviderChanged)};
    Observable<std::optional<QDateTime>> m_versionFieldsRejectedAt{
        teller(&CloudPublisher::versionFieldsRejectedAtChanged)};
    Observable<bool> m_isPaused{teller(&CloudPublisher::isPausedChanged)};
    Observable<int> m_purgedCount{teller(&CloudPublisher::purgedCountChanged)};
    Observable<QHash<QString, IconCheck>, Tell::Always> m_projectIcons{teller(&CloudPublisher::projectIconsChanged)};
    Observable<QHash<QString, QString>> m_publishedSkills{teller(&CloudPublisher::publishedSkillsChanged)};
    Observable<QHash<QString, PlatformCheck>, Tell::Always> m_projectPlatforms{
        teller(&CloudPublisher::projectPlatformsChanged)};
    Observable<QSet<QString>> m_platformLookups{teller(&CloudPublisher::platformLookupsChanged)};
    Observable<QHash<QString, qint64>> m_hostDrivenSessions{teller(&CloudPublisher::hostDrivenSessionsChanged)};
    Observable<QSet<QString>> m_consoleSessions{teller(&CloudPublisher::consoleSessionsChanged)};
    // Sessions the host set busy since a pass recorded their status, each with the number of
    // its marking: their next idle is a finished edge even when no pass saw them busy.
    QHash<QString, quint64> m_busySincePass;
    quint64 m_busyMarks = 0;
    QSet<QString> m_interruptedTurns;
    QString m_hostName; // as the last pass read it
    std::optional<LastPass> m_lastPass;
    quint64 m_lastPassEpoch = 0; // moves on when state a pass relies on changes outside a pass
};

} // namespace pontavo
