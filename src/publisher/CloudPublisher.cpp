/*
 * Holds the state behind publishing agent sessions to the cloud and drives the loop of publish
 * passes. The constructor fills the sharing, pause, published-end and host-driven state from the
 * stored settings, and the sharing, pause and host-driven setters write their part back in the
 * same call. Session status has two sources, the explicit statuses set from outside and the Xcode
 * sets; effectiveStatus merges them, and the summaries read through it. The loop in start runs a
 * pass, then waits for a timer, a publish request or the host becoming reachable, so setters that
 * post on the bus can cut that wait short.
 */
#include "publisher/CloudPublisher.h"

#include "cloud/store/CloudStore.h"
#include "platform/Bus.h"
#include "platform/DebugLog.h"
#include "platform/Defaults.h"
#include "platform/async/Clock.h"
#include "platform/async/FirstOf.h"
#include "platform/async/Spawn.h"
#include "publisher/DefaultsKeys.h"
#include "publisher/WakeSignals.h"

#include <QDir>
#include <QThreadPool>

#include <algorithm>
#include <chrono>

namespace pontavo {

namespace {

// All or nothing: a single entry that is not an integer gives an empty table, unlike
// loadHostDrivenSessions, which drops just the bad entry.
QHash<QString, qint64> loadPublishedEnds() {
    QHash<QString, qint64> ends;
    const QVariantMap stored = Defaults::shared().dictionary(kPublishedEndsKey).value_or(QVariantMap());
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        // One value of another type spoils the whole dictionary.
        if (!isIntegerVariant(*it)) return {};
        ends.insert(it.key(), it->toLongLong());
    }
    return ends;
}

QHash<QString, qint64> loadHostDrivenSessions() {
    QHash<QString, qint64> sessions;
    const QVariantMap stored = Defaults::shared().dictionary(kHostDrivenSessionsKey).value_or(QVariantMap());
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        // A bad entry is skipped alone, so the remaining sessions keep their mark.
        if (isIntegerVariant(*it)) sessions.insert(it.key(), it->toLongLong());
    }
    return sessions;
}

SharedProjects loadSharedProjects() {
    const Defaults& defaults = Defaults::shared();
    SharedProjects shared;
    const QStringList projects = defaults.stringArray(kSharedProjectPathsKey).value_or(QStringList());
    // The set folds duplicate entries of the stored list into one.
    shared.projects = QSet<QString>(projects.begin(), projects.end());
    // An empty entry would share every path, a relative one matches nothing it should.
    const QStringList folders = defaults.stringArray(kSharedFolderPathsKey).value_or(QStringList());
    for (const QString& folder : folders) {
        if (!folder.isEmpty() && QDir::isAbsolutePath(folder)) shared.folders << folder;
    }
    return shared;
}

} // namespace

bool isInSharedFolder(const QString& path, const QStringList& folders) {
    for (const QString& folder : folders) {
        if (path == folder) return true;
        // The separator keeps siblings apart: "/work/app" covers "/work/app/ui" but not
        // "/work/app2". A folder that already ends in a slash, such as the root "/", is used as it
        // is, since adding another would match nothing.
        if (folder.endsWith(u'/') ? path.startsWith(folder) : path.startsWith(folder + u'/')) return true;
    }
    return false;
}

CloudPublisher::CloudPublisher(CloudStore& store, Clock& clock, QObject* parent) :
    QObject(parent), m_store(store), m_clock(clock), m_platformRunner(std::make_unique<QThreadPool>()),
    m_status(teller(&CloudPublisher::statusChanged), QStringLiteral("Noch nichts veröffentlicht")),
    m_updateVersionProvider(teller(&CloudPublisher::updateVersionProviderChanged),
                            [] { return std::optional<QString>(); }) {
    // Platform lookups may take 25 seconds each; they get threads of their own so they never
    // hold up the reads of a pass.
    m_platformRunner->setMaxThreadCount(2);
    m_publishedEnds.set(loadPublishedEnds());
    m_sharedProjects.set(loadSharedProjects());
    m_isPaused.set(Defaults::shared().boolean(kPublishingPausedKey).value_or(false));
    m_purgedCount.set(int(SessionSummary::purgedIDs().size()));
    m_hostDrivenSessions.set(loadHostDrivenSessions());
}

CloudPublisher::~CloudPublisher() {
    // The stop goes out first, as the heartbeat and the loop both listen to this lifetime. The
    // wait then blocks until the running platform lookups have returned, so none is still on a
    // pool thread when the members go.
    m_lifetime.requestStop();
    m_platformRunner->waitForDone();
}

// ---- Written by the command executor ----

void CloudPublisher::setSessionStatuses(QHash<QString, Status> statuses) {
    m_sessionStatuses.set(std::move(statuses));
}

void CloudPublisher::setSessionStatus(const QString& sessionID, Status status) {
    if (status != Status::idle) {
        // Each busy marking gets a fresh number, so a later marking of the same session can be
        // told from an earlier one. The mark stays when the status turns idle, which lets a short
        // turn between two passes still count as finished.
        m_busySincePass.insert(sessionID, ++m_busyMarks);
        // A busy status means a new turn, to which an earlier interruption no longer applies. For
        // the same reason noteInterruptedTurn has to be called after the turn was set busy, or its
        // note is lost here.
        m_interruptedTurns.remove(sessionID);
    }
    m_sessionStatuses.edit([&](auto& statuses) { statuses.insert(sessionID, status); });
}

void CloudPublisher::noteInterruptedTurn(const QString& sessionID) { m_interruptedTurns.insert(sessionID); }

void CloudPublisher::removeSessionStatus(const QString& sessionID) {
    m_sessionStatuses.edit([&](auto& statuses) { statuses.remove(sessionID); });
}

void CloudPublisher::setHostAgentSessions(QSet<QString> sessions) {
    // Takes the union of the new and the old sessions: those that drop out were driven by this
    // host until now and need the mark as much as those that join. It has to run before the old
    // set is replaced.
    for (const QString& id : sessions + m_hostAgentSessions.get()) markHostDriven(id);
    m_hostAgentSessions.set(std::move(sessions));
}

void CloudPublisher::insertHostAgentSession(const QString& sessionID) {
    markHostDriven(sessionID);
    m_hostAgentSessions.edit([&](auto& sessions) { sessions.insert(sessionID); });
}

void CloudPublisher::removeHostAgentSession(const QString& sessionID) {
    // Marked again on removal, because a length measured in the meantime no longer holds: an entry
    // of 5000 goes back to -1, to be measured anew.
    markHostDriven(sessionID);
    m_hostAgentSessions.edit([&](auto& sessions) { sessions.remove(sessionID); });
}

void CloudPublisher::insertConsoleSession(const QString& sessionID) {
    markHostDriven(sessionID);
    m_consoleSessions.edit([&](auto& sessions) { sessions.insert(sessionID); });
}

void CloudPublisher::removeConsoleSession(const QString& sessionID) {
    markHostDriven(sessionID);
    m_consoleSessions.edit([&](auto& sessions) { sessions.remove(sessionID); });
    // Wakes the loop, so the session's new state need not wait for the 5 second timer.
    Bus::shared().post(publishRequested);
}

// Stored at once: an agent of this host may hold the session until the host ends, and the
// next start must not take its unfinished turn for another program at work.
void CloudPublisher::markHostDriven(const QString& sessionID) {
    // Already marked and unmeasured, so there is nothing to store or tell. The default of 0 for an
    // unknown session differs from -1 and lets it through.
    if (m_hostDrivenSessions->value(sessionID, 0) == -1) return;
    m_hostDrivenSessions.edit([&](auto& sessions) { sessions.insert(sessionID, -1); });
    storeHostDrivenSessions();
}

void CloudPublisher::storeHostDrivenSessions() {
    QVariantMap stored;
    for (auto it = m_hostDrivenSessions->cbegin(); it != m_hostDrivenSessions->cend(); ++it) stored.insert(it.key(), *it);
    Defaults::shared().set(kHostDrivenSessionsKey, stored);
}

void CloudPublisher::setUpdateVersionProvider(VersionProvider provider) {
    if (!provider) provider = [] { return std::optional<QString>(); };
    m_updateVersionProvider.set(std::move(provider));
}

// ---- Reading ----

CloudPublisher::Status CloudPublisher::effectiveStatus(const QString& sessionID) const {
    const auto explicitStatus = m_sessionStatuses->constFind(sessionID);
    // An explicit idle does not settle the matter: it falls through to the Xcode sets, just like a
    // missing entry.
    if (explicitStatus != m_sessionStatuses->cend() && *explicitStatus != Status::idle) return *explicitStatus;
    // Waiting is tested before running, so a session in both sets shows as waiting.
    if (m_xcodeWaitingSessions->contains(sessionID)) return Status::waiting;
    if (m_xcodeDrivenSessions->contains(sessionID)) return Status::running;
    return Status::idle;
}

CloudPublisher::Status CloudPublisher::overallStatus() const {
    bool running = false;
    for (auto it = m_publishedConversations->cbegin(); it != m_publishedConversations->cend(); ++it) {
        const Status status = effectiveStatus(it.key());
        // Waiting outranks everything, so the search can end here; running is only remembered, as
        // a later session may still be waiting.
        if (status == Status::waiting) return Status::waiting;
        running = running || status == Status::running;
    }
    return running ? Status::running : Status::idle;
}

QList<ZRConversation> CloudPublisher::activeConversations() const {
    QList<ZRConversation> active;
    for (auto it = m_publishedConversations->cbegin(); it != m_publishedConversations->cend(); ++it) {
        const Status status = effectiveStatus(it.key());
        if (status == Status::idle) continue;
        // Works on a copy: the effective status goes into the result, while the published entry
        // stays as it was saved.
        ZRConversation conversation = *it;
        conversation.status = status;
        active << conversation;
    }
    // The hash gives no order of its own, hence the sort; conversations with equal activity times
    // come out in no particular order.
    std::sort(active.begin(), active.end(),
              [](const ZRConversation& a, const ZRConversation& b) { return a.lastActivity > b.lastActivity; });
    return active;
}

std::optional<ZRStats> CloudPublisher::publishedStats(const QString& sessionID) const {
    const auto it = m_publishedConversations->constFind(sessionID);
    if (it == m_publishedConversations->cend()) return std::nullopt;
    return it->stats;
}

// ---- Sharing, pause, purge ----

void CloudPublisher::setPaused(bool paused) {
    if (paused == m_isPaused) return;
    forgetLastPass();
    m_isPaused.set(paused);
    Defaults::shared().set(kPublishingPausedKey, paused);
    hostLog(QStringLiteral("cloud"), [&] { return paused ? QStringLiteral("Pausiert") : QStringLiteral("Fortgesetzt"); });
    if (paused) {
        // With both sets empty, effectiveStatus rests on the explicit statuses alone while paused.
        m_xcodeDrivenSessions.set({});
        m_xcodeWaitingSessions.set({});
    } else {
        // Drops the statuses recorded before the pause, so the first pass after it does not
        // compare against them.
        m_previousStatuses.set({});
    }
    Bus::shared().post(hostBecameReachable);
}

void CloudPublisher::clearPurgedSessions() {
    SessionSummary::clearPurged();
    m_purgedCount.set(0);
    Bus::shared().post(publishRequested);
}

void CloudPublisher::recountPurged() {
    m_purgedCount.set(int(SessionSummary::purgedIDs().size()));
    // Replaces the table in memory with the stored one. Marks made by markHostDriven are written
    // out at once and so are part of what is read back.
    m_hostDrivenSessions.set(loadHostDrivenSessions());
}

void CloudPublisher::setProjectShared(bool shared, const QString& path) {
    SharedProjects next = m_sharedProjects;
    if (shared) {
        // The path is kept exactly as given, with no clean-up, so sharing and unsharing must use
        // the same spelling.
        next.projects.insert(path);
    } else {
        next.projects.remove(path);
    }
    m_sharedProjects.set(next);
    // The list is written in the set's order, which is arbitrary and carries no meaning.
    Defaults::shared().set(kSharedProjectPathsKey, QStringList(next.projects.begin(), next.projects.end()));
}

void CloudPublisher::addSharedFolder(const QString& folder) {
    // Only an absolute folder can be standardised; anything else would share the wrong paths.
    if (!QDir::isAbsolutePath(folder)) return;
    // Cleaning comes before the duplicate test, so different spellings meet: "/work/app/../lib/"
    // becomes "/work/lib" and is not added twice. Symbolic links are not resolved.
    const QString path = QDir::cleanPath(folder);
    if (m_sharedProjects->folders.contains(path)) return;
    SharedProjects next = m_sharedProjects;
    next.folders << path;
    // Plain code-point order, case-sensitive.
    std::sort(next.folders.begin(), next.folders.end(),
              [](const QString& a, const QString& b) { return QStringView(a).compare(QStringView(b)) < 0; });
    m_sharedProjects.set(next);
    Defaults::shared().set(kSharedFolderPathsKey, next.folders);
}

void CloudPublisher::removeSharedFolder(const QString& path) {
    SharedProjects next = m_sharedProjects;
    // Compares text exactly, so the caller has to pass the path in its stored, cleaned form.
    next.folders.removeAll(path);
    m_sharedProjects.set(next);
    Defaults::shared().set(kSharedFolderPathsKey, next.folders);
}

void CloudPublisher::storePublishedEnds() {
    QVariantMap stored;
    for (auto it = m_publishedEnds->cbegin(); it != m_publishedEnds->cend(); ++it) stored.insert(it.key(), it.value());
    Defaults::shared().set(kPublishedEndsKey, stored);
}

// ---- Explicit statuses ----

void CloudPublisher::expireExplicitStatus(const QString& sessionID, bool turnInProgress, const QDateTime& lastActivity) {
    const auto explicitStatus = m_sessionStatuses->constFind(sessionID);
    if (explicitStatus == m_sessionStatuses->cend() || *explicitStatus == Status::idle) {
        // An edit in place tells observers even when nothing was removed, so the entry is looked
        // for first.
        if (m_statusChangedAt->contains(sessionID)) {
            m_statusChangedAt.edit([&](auto& since) { since.remove(sessionID); });
        }
        return;
    }
    // Copied, because the iterator must not be relied on once the table changes, as it does in
    // setSessionStatus below.
    const Status status = *explicitStatus;
    const QDateTime now = m_clock.now();
    const auto seen = m_statusChangedAt->constFind(sessionID);
    // The time of first sight is kept while the status stays the same and starts over when it
    // changes, for example from running to waiting.
    if (seen == m_statusChangedAt->cend() || seen->status != status) {
        m_statusChangedAt.edit([&](auto& since) { since.insert(sessionID, StatusSince{status, now}); });
    }
    // Looked up afresh, since the edit above may have inserted the entry or invalidated the
    // iterator.
    const QDateTime firstSeen = m_statusChangedAt->value(sessionID).date;
    // Three things must hold: no open turn, activity after the status was first seen, and more
    // than 5 seconds of quiet since. For a status seen at 12:00:00 with last activity at 12:00:10,
    // it ends once the clock is past 12:00:15. Activity from before the status never ends it.
    if (!turnInProgress && lastActivity > firstSeen && lastActivity.msecsTo(now) > 5000) {
        setSessionStatus(sessionID, Status::idle);
        m_statusChangedAt.edit([&](auto& since) { since.remove(sessionID); });
    }
}

// ---- The loop ----

Task<void> CloudPublisher::start(StopToken stop) {
    // The loop has a stop source of its own, so that either the caller's token or the end of the
    // publisher can stop it.
    StopSource loop(stop);
    const StopToken token = loop.token();
    // The heartbeat is not a child of the loop: stopping the loop leaves it running.
    spawn(runHeartbeat(m_lifetime.token()));
    // The publisher going away ends the loop as well.
    std::stop_callback<std::function<void()>> onEnd(m_lifetime.token(),
                                                     std::function<void()>([&loop] { loop.requestStop(); }));
    while (!token.stop_requested()) {
        co_await publishOnce();
        // A stop that came during the pass ends the loop here, without starting another wait.
        if (token.stop_requested()) break;
        Clock& clock = m_clock;
        Branch sleep = [&clock](StopToken s) -> Task<void> {
            Task<bool> slept = sleepFor(std::chrono::seconds(5), clock, std::move(s), ClockKind::Continuous);
            co_await std::move(slept);
        };
        Branch requested = [](StopToken s) -> Task<void> {
            Task<bool> heard = Bus::shared().next(publishRequested, std::move(s));
            co_await std::move(heard);
        };
        Branch reachable = [](StopToken s) -> Task<void> {
            Task<void> wait = waitForHostReachable(std::move(s));
            co_await std::move(wait);
        };
        // The three waits race, and the first to finish starts the next pass. The loop's token
        // goes in as well, so a stop also reaches a wait in progress.
        std::vector<Branch> branches{std::move(sleep), std::move(requested), std::move(reachable)};
        Task<std::size_t> first = firstOf(token, std::move(branches));
        co_await std::move(first);
    }
}

} // namespace pontavo
