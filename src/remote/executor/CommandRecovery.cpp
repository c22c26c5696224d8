/*
 * Settles the commands the journal still holds from an earlier run. recoverEarlierCommands comes
 * first in a poll, reads the records of those commands in one fetch and passes each found one to
 * recover. That step saves an outcome the journal already knows, runs a command again when
 * repeating it changes nothing, or answers with hostEnded. m_unrecovered is the work left: the
 * executor's constructor fills it, and a failed fetch leaves it untouched for the next poll.
 */
#include "remote/executor/RemoteCommandExecutor.h"

#include "cloud/store/CloudStore.h"
#include "platform/DebugLog.h"
#include "platform/Error.h"
#include "remote/executor/CommandPayload.h"
#include "remote/executor/RemoteCommandError.h"

#include <QJsonObject>

namespace pontavo {

namespace {

const QString kCommand = QStringLiteral("command");

// Whether carrying the command out a second time changes nothing the first run may have done:
// it only reads, or it removes what is gone already.
bool runsAgainHarmlessly(const ZRCommand& command) {
    using K = ZRCommand::Kind;
    switch (command.kind) {
    case K::browse:
    case K::fetchImage:
    case K::purge:
        return true;
    case K::git: {
        try {
            // Only the action "status" counts as repeatable. Any other action, or JSON that is no
            // object, gives false and so ends in hostEnded.
            const std::optional<QJsonObject> payload = readPayloadObject(command.answerJSON);
            return payload && payload->value(QLatin1String("action")).toString() == u"status";
        } catch (const std::exception&) {
            return true; // fails again, the same way, without an effect
        }
    }
    default:
        return false;
    }
}

} // namespace

Task<void> RemoteCommandExecutor::recoverEarlierCommands() {
    if (m_unrecovered.isEmpty()) co_return;
    std::vector<CommandJournal::Entry> entries;
    std::vector<clouddb::RecordID> ids;
    // The journal also holds commands this run has taken itself; the filter on m_unrecovered keeps
    // those out. entries and ids grow together, so one index serves both.
    for (const CommandJournal::Entry& entry : m_journal.entries()) {
        if (!m_unrecovered.contains(entry.commandID)) continue;
        entries.push_back(entry);
        clouddb::RecordID id = ZRCommand::recordID(entry.commandID);
        if (!entry.recordName.isEmpty()) id.recordName = entry.recordName;
        ids.push_back(std::move(id));
    }
    std::vector<clouddb::Record> records;
    try {
        Task<std::vector<clouddb::Record>> fetching = m_store.fetch(ids);
        records = co_await std::move(fetching);
    } catch (const std::exception& error) {
        // Asked again at the next poll.
        hostLog(kCommand, [&] { return QStringLiteral("Unerledigte Befehle nicht gelesen: ") + debugText(error); });
        co_return;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Taken off the list before recover runs, so a command is recovered once per run. If
        // saving its outcome fails, m_unsavedAcknowledgements carries it on.
        m_unrecovered.remove(entries[i].commandID);
        std::optional<clouddb::Record> record;
        // Matched by ID and not by position, because a deleted record would shift the ones after
        // it.
        for (clouddb::Record& r : records)
            if (r.recordID() == ids[i]) record = std::move(r);
        if (!record) {
            m_journal.acknowledged(entries[i].commandID); // the phone deleted it meanwhile
            continue;
        }
        Task<void> recovering = recover(entries[i], std::move(*record));
        co_await std::move(recovering);
    }
}

// The entry is a reference held across suspensions. It stays valid because the caller keeps the
// vector alive and awaits this task before going on.
Task<void> RemoteCommandExecutor::recover(const CommandJournal::Entry& entry, clouddb::Record record) {
    const std::optional<ZRCommand> command = ZRCommand::fromRecord(record);
    if (!command || command->status != ZRCommand::Status::pending) {
        m_journal.acknowledged(entry.commandID); // its outcome was saved before the host ended
        co_return;
    }
    const QString kind = rawValue(command->kind);
    if (entry.status) {
        // Carried out; only its outcome was not saved.
        hostLog(kCommand, [&] { return QStringLiteral("Ergebnis nachgetragen ") + kind + u' ' + entry.commandID; });
        record.set(QStringLiteral("status"), *entry.status);
        if (*entry.status == rawValue(ZRCommand::Status::failed)) record.set(QStringLiteral("error"), entry.error);
    } else if (runsAgainHarmlessly(*command)) {
        hostLog(kCommand, [&] { return QStringLiteral("Wieder aufgenommen ") + kind + u' ' + entry.commandID; });
        // m_unrecovered no longer covers this ID, so m_runningCommands takes over; isAnsweredAgain
        // then does not count the still pending record as a repeat.
        m_runningCommands.insert(command->id);
        Task<void> executing = execute(*command, std::move(record));
        co_await std::move(executing);
        co_return;
    } else {
        const RemoteCommandError error(RemoteCommandError::Code::hostEnded);
        hostLog(kCommand, [&] { return QStringLiteral("Fehler ") + kind + u' ' + entry.commandID + QStringLiteral(": ") + error.debugDescription(); });
        record.set(QStringLiteral("status"), rawValue(ZRCommand::Status::failed));
        record.set(QStringLiteral("error"), error.localizedDescription());
        // Journalled before the save is tried: if the host ends in between, the next start finds a
        // status here and only has to save it.
        m_journal.finished(entry.commandID, rawValue(ZRCommand::Status::failed), error.localizedDescription());
    }
    Task<bool> saving = acknowledge(std::move(record));
    co_await std::move(saving);
}

} // namespace pontavo
