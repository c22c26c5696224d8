/*
 * Polls the cloud zone for command records, then runs or refuses what it finds. start repeats
 * poll, which settles leftovers first and then fetches changes or a snapshot; process takes a page
 * through decode, keptCommands, runKept and reject before it moves the token on. A new command's
 * ID enters m_handledCommands and the journal before it runs, so neither a repeated page nor a
 * restart takes it as new. The token moves in memory with each page but is stored less often.
 */
#include "remote/executor/RemoteCommandExecutor.h"

#include "cloud/settings/HostIdentity.h"
#include "cloud/store/CloudStore.h"
#include "platform/Bus.h"
#include "platform/DebugLog.h"
#include "platform/Error.h"
#include "platform/async/Clock.h"
#include "platform/async/FirstOf.h"
#include "platform/async/MainThread.h"
#include "platform/async/Spawn.h"
#include "platform/clouddb/CloudError.h"
#include "publisher/WakeSignals.h"
#include "remote/DefaultsKeys.h"
#include "remote/executor/CloudZoneChanged.h"
#include "remote/executor/CommandRejection.h"
#include "remote/housekeeping/Housekeeping.h"

#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <chrono>

namespace pontavo {

using namespace std::chrono_literals;

namespace {

const QString kCommand = QStringLiteral("command");

// runKept does not wait for these kinds, so they hold up no later command, and their place in the
// creation order fixes only when they are posted.
bool runsOnItsOwn(ZRCommand::Kind kind) {
    return kind == ZRCommand::Kind::purge || kind == ZRCommand::Kind::browse || kind == ZRCommand::Kind::xcode;
}

} // namespace

RemoteCommandExecutor::RemoteCommandExecutor(CloudPublisher& publisher, AttachmentStore& attachmentStore,
                                             AlwaysAllowStore& alwaysAllow, CloudStore& store, Clock& clock,
                                             QObject* parent) :
    QObject(parent),
    m_publisher(publisher), m_attachmentStore(attachmentStore), m_alwaysAllow(alwaysAllow), m_store(store),
    m_clock(clock), m_xcode(store, clock, [&publisher](ZRNotification n) { return publisher.postNotification(std::move(n)); }) {
    m_token.set(loadChangeToken(kHostChangeTokenKey));
    // Remembered as the stored value, so that storeToken writes only after the token has really
    // moved.
    m_storedToken = m_token.get();
    // Never taken a second time, whatever the zone's changes say.
    for (const CommandJournal::Entry& entry : m_journal.entries()) {
        m_unrecovered.insert(entry.commandID);
        // The two sets do different work: m_unrecovered tells recoverEarlierCommands what is left
        // to settle, while m_handledCommands keeps process from running the same command as a new
        // one.
        m_handledCommands.edit([&](QSet<QString>& handled) { handled.insert(entry.commandID); });
    }
    connect(&m_xcode, &XcodeCommands::xcodeJobsChanged, this, &RemoteCommandExecutor::xcodeJobsChanged);
    connect(&m_xcode, &XcodeCommands::xcodeJobHoldersChanged, this, &RemoteCommandExecutor::xcodeJobHoldersChanged);
}

// Only requests the stop; it does not wait for the clean-up to end.
RemoteCommandExecutor::~RemoteCommandExecutor() { m_housekeepingStop.requestStop(); }

Task<void> RemoteCommandExecutor::start(StopToken stop) {
    // Beside the loop and not ended with it; they hold the store and the clock, not the executor.
    spawn(Housekeeping::runDailyCleanup(m_store, m_clock, m_housekeepingStop.token()));
    spawn(Housekeeping::removeStalePrompts(m_store, m_clock.now()));
    while (!stop.stop_requested()) {
        // Heard from the start of the poll: a push that comes while the poll has already listed
        // the zone's changes names a command this poll does not see, so the next poll follows at once.
        StopSource pushWatch(stop);
        Task<bool> pushHeard = Bus::shared().next(cloudZoneChanged, pushWatch.token());
        Task<void> polling = poll();
        co_await std::move(polling);
        // The 30 seconds count from the end of this poll.
        Clock& clock = m_clock;
        auto sleep = [&clock](StopToken s) -> Task<void> {
            Task<bool> slept = sleepFor(30s, clock, std::move(s), ClockKind::Continuous);
            co_await std::move(slept);
        };
        auto push = [&pushHeard, &pushWatch](StopToken s) -> Task<void> {
            // pushHeard was started with the token of pushWatch and knows nothing of s. Without
            // passing the stop on, this wait would continue after the sleep or the reachable
            // signal had won.
            const std::stop_callback endWatch(s, [&pushWatch] { pushWatch.requestStop(); });
            co_await std::move(pushHeard);
        };
        auto reachable = [](StopToken s) -> Task<void> {
            Task<void> heard = waitForHostReachable(std::move(s));
            co_await std::move(heard);
        };
        // Whichever of the three ends first leads to the next poll. A stop ends the wait too, and
        // the loop condition then leaves the loop.
        Task<std::size_t> waiting = firstOf(stop, std::move(sleep), std::move(push), std::move(reachable));
        co_await std::move(waiting);
    }
}

Task<void> RemoteCommandExecutor::poll() {
    Task<void> recovering = recoverEarlierCommands();
    co_await std::move(recovering);
    Task<void> retrying = retryAcknowledgements();
    co_await std::move(retrying);
    Task<void> retryingPrompts = retryPromptSaves();
    co_await std::move(retryingPrompts);
    try {
        if (const std::optional<clouddb::ChangeToken> token = m_token.get()) {
            CloudStore::PageHandler handler = [this](std::vector<clouddb::Record> records,
                                                     std::vector<clouddb::RecordID> deleted,
                                                     clouddb::ChangeToken pageToken) {
                return process(std::move(records), std::move(deleted), std::move(pageToken));
            };
            Task<clouddb::ChangeToken> fetching = m_store.fetchChanges(*token, std::move(handler), ZRCommand::recordType);
            // The returned token is not needed, since process has set m_token from each page it
            // handled.
            co_await std::move(fetching);
        } else {
            Task<CloudStore::Changes> fetching = m_store.fetchCommandSnapshot();
            CloudStore::Changes snapshot = co_await std::move(fetching);
            // The snapshot is handled as a single page without deletions. Its token makes the next
            // poll a fetch of changes.
            Task<void> processing = process(std::move(snapshot.records), {}, std::move(snapshot.token));
            co_await std::move(processing);
        }
    } catch (const clouddb::CloudError& error) {
        // The snapshot that follows can list commands this run has already taken;
        // m_handledCommands keeps them from running twice.
        if (error.code() == clouddb::CloudErrorCode::ChangeTokenExpired) {
            // Quietly: the next poll takes a snapshot.
            m_token.set(std::nullopt);
        } else {
            hostLog(kCommand, [&] { return QStringLiteral("Abruf fehlgeschlagen: ") + error.debugDescription(); });
            setStatus(QStringLiteral("Fehler: ") + error.localizedDescription());
        }
    } catch (const std::exception& error) {
        hostLog(kCommand, [&] { return QStringLiteral("Abruf fehlgeschlagen: ") + debugText(error); });
        setStatus(QStringLiteral("Fehler: ") + localizedText(error));
    }
    // Also reached after a failed fetch, so the pages finished before the failure are not fetched
    // again after a restart. An expired token is cleared from the defaults here as well.
    storeToken();
}

// Pages without a command for this Mac only move the token on: it is stored once the poll
// has ended, not after every page of a large publish.
void RemoteCommandExecutor::storeToken() {
    if (m_token.get() == m_storedToken) return;
    storeChangeToken(m_token.get(), kHostChangeTokenKey);
    m_storedToken = m_token.get();
}

Task<void> RemoteCommandExecutor::process(std::vector<clouddb::Record> records, std::vector<clouddb::RecordID>,
                                          clouddb::ChangeToken token) {
    const QString host = hostIdentifier();
    // decode moves records out of the vector, so afterwards only its size is of use.
    Page page = decode(records, host);
    page.kept = keptCommands(page.commands, host);
    // Logging has to come before runKept, which marks the kept commands as handled and would make
    // them all look skipped.
    if (!page.commands.empty()) logPage(page, records.size(), host);
    // Worked out now because page.kept is moved away below.
    const bool answers = !page.kept.empty() || !page.rejections.empty();
    if (!page.kept.empty()) {
        Task<void> running = runKept(std::move(page.kept));
        co_await std::move(running);
    }
    for (Rejection& rejection : page.rejections) {
        Task<void> rejecting = reject(std::move(rejection));
        co_await std::move(rejecting);
    }

    // The token moves only after the page's work. If the host ends during a command, the stored
    // token is still the old one and the page comes again, with the journal keeping its taken
    // commands from starting anew.
    m_token.set(std::move(token));
    if (answers) storeToken();
}

RemoteCommandExecutor::Page RemoteCommandExecutor::decode(std::vector<clouddb::Record>& records,
                                                          const QString& host) const {
    Page page;
    for (clouddb::Record& record : records) {
        if (std::optional<ZRCommand> command = ZRCommand::fromRecord(record)) {
            // A repeated command gets a rejection and stays in page.commands as well. There
            // logPage reports it as handled and keptCommands leaves it out. The rejection copies
            // the record because the original is moved just below.
            if (isAnsweredAgain(*command, record)) {
                page.rejections.push_back(Rejection{
                    record,
                    QStringLiteral("Der Befehl wurde schon bearbeitet und wird nicht noch einmal ausgeführt.")});
            }
            page.commands.push_back(PageCommand{std::move(*command), std::move(record)});
        } else if (awaitsAnswerFrom(record, host)) {
            // The phone waits for an outcome: the record says what is wrong instead of staying pending.
            page.rejections.push_back(Rejection{record, undecodableCommandFault(record).value_or(QString())});
        }
    }
    return page;
}

// Three states explain a pending record of a handled command: it is still running, its outcome is
// queued for another save, or it awaits recovery. Only when none applies is it a repeat. Queued
// outcomes are looked up by record name, the others by command ID.
bool RemoteCommandExecutor::isAnsweredAgain(const ZRCommand& command, const clouddb::Record& record) const {
    // Pending again although this run took it and its outcome is not waiting to be saved: saved
    // anew by someone else, or replayed.
    return command.status == ZRCommand::Status::pending && m_handledCommands->contains(command.id) &&
        !m_runningCommands.contains(command.id) && !m_unsavedAcknowledgements.contains(record.recordID().recordName) &&
        !m_unrecovered.contains(command.id);
}

std::vector<RemoteCommandExecutor::PageCommand>
RemoteCommandExecutor::keptCommands(const std::vector<PageCommand>& commands, const QString& host) const {
    std::vector<PageCommand> kept;
    for (const PageCommand& c : commands) {
        const ZRCommand& command = c.command;
        if (command.status == ZRCommand::Status::pending && !m_handledCommands->contains(command.id) &&
            (command.hostID.isEmpty() || command.hostID == host)) {
            // Copied, not moved, because logPage still reads the full list.
            kept.push_back(c);
        }
    }
    // Stable, so commands with equal times keep their page order: times 10, 5, 10 become 5, the
    // first 10, the second 10.
    std::stable_sort(kept.begin(), kept.end(), [](const PageCommand& a, const PageCommand& b) {
        return a.command.createdAt < b.command.createdAt;
    });
    return kept;
}

void RemoteCommandExecutor::logPage(const Page& page, std::size_t recordCount, const QString& host) const {
    for (const PageCommand& c : page.commands) {
        const ZRCommand& command = c.command;
        if (command.status != ZRCommand::Status::pending) continue;
        const bool handled = m_handledCommands->contains(command.id);
        // Passes over exactly the pending commands that keptCommands took, which are listed by
        // kind further down. What remains was handled before or names another Mac.
        if (!handled && (command.hostID.isEmpty() || command.hostID == host)) continue;
        hostLog(kCommand, [&] {
            return QStringLiteral("Übersprungen ") + rawValue(command.kind) + u' ' + command.id + QStringLiteral(": ") +
                (handled ? QStringLiteral("schon bearbeitet") : QStringLiteral("für Mac ") + command.hostID);
        });
    }
    hostLog(kCommand, [&] {
        return QStringLiteral("Abruf: %1 Änderungen, %2 Befehle, %3 für diesen Mac (%4)")
            .arg(recordCount)
            .arg(page.commands.size())
            .arg(page.kept.size())
            .arg(host.left(8));
    });
    if (page.kept.empty()) return;
    hostLog(kCommand, [&] {
        QStringList kinds;
        for (const PageCommand& c : page.kept) kinds.append(rawValue(c.command.kind));
        return QString::number(page.kept.size()) + QStringLiteral(" neue Befehle: ") + kinds.join(QStringLiteral(", "));
    });
}

Task<void> RemoteCommandExecutor::runKept(std::vector<PageCommand> kept) {
    for (PageCommand& c : kept) {
        // All marks are set before the command starts. The journal entry matters most: if the host
        // ends midway, it is what lets the next run find the command and decide between repeating
        // and failing it.
        m_handledCommands.edit([&](QSet<QString>& handled) { handled.insert(c.command.id); });
        m_runningCommands.insert(c.command.id);
        m_journal.taken(c.command.id, c.record.recordID().recordName, rawValue(c.command.kind));
        if (runsOnItsOwn(c.command.kind)) {
            // Its own task, begun once the main thread is free; the page does not wait for it.
            QPointer<RemoteCommandExecutor> self(this);
            // The command and record are copied into the closure, since kept is gone by the time
            // it runs. The executor may be gone too, hence the QPointer.
            postToMain([self, command = c.command, record = c.record] {
                if (self) spawn(self->execute(command, record));
            });
        } else {
            // Awaited, so the next command of the page starts only after this one has finished.
            Task<void> executing = execute(std::move(c.command), std::move(c.record));
            co_await std::move(executing);
        }
    }
}

Task<void> RemoteCommandExecutor::reject(Rejection rejection) {
    rejection.record.set(QStringLiteral("status"), rawValue(ZRCommand::Status::failed));
    rejection.record.set(QStringLiteral("error"), rejection.text);
    // Read before the record is moved into acknowledge, because the log line needs it afterwards.
    const QString name = rejection.record.recordID().recordName;
    // Only the version read here: one changed meanwhile comes again with a later page.
    Task<bool> saving = acknowledge(std::move(rejection.record), clouddb::SavePolicy::IfServerRecordUnchanged);
    // False means the outcome was not saved now, so no refusal is logged.
    if (!co_await std::move(saving)) co_return;
    hostLog(kCommand, [&] { return QStringLiteral("Abgelehnt ") + name + QStringLiteral(": ") + rejection.text; });
}

} // namespace pontavo
