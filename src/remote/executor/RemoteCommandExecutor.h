#pragma once

#include "cloud/records/ZRCommand.h"
#include "cloud/records/ZRNotification.h"
#include "cloud/records/ZRPrompt.h"
#include "platform/Observable.h"
#include "platform/async/AsyncMutex.h"
#include "platform/async/Stop.h"
#include "platform/async/Task.h"
#include "platform/clouddb/CloudRecord.h"
#include "remote/attachments/StoredAttachment.h"
#include "remote/executor/CommandJournal.h"
#include "remote/sessions/RemoteSessionController.h"
#include "remote/xcode/XcodeCommands.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace pontavo {

class AlwaysAllowStore;
class AttachmentStore;
class Clock;
class CloudPublisher;
class CloudStore;

// The host's command side: takes the phone's command records out of the cloud zone, runs them
// in the order the phone made them and writes each one's outcome back into its own record;
// keeps one session controller per conversation a command touched and mirrors their prompts to
// the phone. One per process; a main-thread model whose observed fields have change signals
// (a whole new value tells only on a real change, an in-place entry change always tells).
class RemoteCommandExecutor : public QObject {
    Q_OBJECT

public:
    using Controller = std::shared_ptr<RemoteSessionController>;

    // Loads the stored change token and the command journal; starts nothing.
    RemoteCommandExecutor(CloudPublisher& publisher, AttachmentStore& attachmentStore, AlwaysAllowStore& alwaysAllow,
                          CloudStore& store, Clock& clock, QObject* parent = nullptr);
    ~RemoteCommandExecutor() override;

    // ---- State ----

    const QString& status() const { return m_status; }
    CloudPublisher& publisher() const { return m_publisher; }
    AttachmentStore& attachmentStore() const { return m_attachmentStore; }
    const QHash<QString, Controller>& controllers() const { return m_controllers; }
    const QHash<QString, ZRPrompt>& prompts() const { return m_prompts; }
    const QSet<QString>& handledCommands() const { return m_handledCommands; }
    const std::optional<clouddb::ChangeToken>& token() const { return m_token; }
    const CommandJournal& journal() const { return m_journal; }
    AlwaysAllowStore& alwaysAllow() const { return m_alwaysAllow; }
    const std::map<QString, std::shared_ptr<JobRunner>>& xcodeJobs() const { return m_xcode.xcodeJobs(); }
    const QHash<QString, QString>& xcodeJobHolders() const { return m_xcode.xcodeJobHolders(); }

    // ---- Poll loop ----

    // Starts the daily clean-up and the removal of prompts from before this launch beside it
    // (they run on until the executor goes), then polls, then waits for 30 seconds, a
    // "cloudZoneChanged" or a "hostBecameReachable", until `stop`. Never fails.
    Task<void> start(StopToken stop = {});
    // One fetch of the zone's news: the changes since the token, or a snapshot of the command
    // records without one; first the commands an earlier run left unfinished and the outcomes
    // still unsaved. Never fails; a failure shows in `status`.
    Task<void> poll();
    // The page handler: runs the page's pending commands for this Mac in creation order, then
    // takes the page's token (stored at once after a page with commands for this Mac, else
    // at the poll's end). Never fails.
    Task<void> process(std::vector<clouddb::Record> records, std::vector<clouddb::RecordID> deleted,
                       clouddb::ChangeToken token);

    // ---- Execution ----

    // Runs one command and saves its outcome ("done", or "failed" with the error's text) on
    // its record. Never fails; an outcome whose save failed is saved again at later polls.
    Task<void> execute(ZRCommand command, clouddb::Record record);

    // ---- Conversations ----

    // The conversation's controller, built for a session of a shared project when there is
    // none yet. Throws RemoteCommandError::notShared.
    Task<Controller> controller(QString sessionID);
    // A new conversation in a shared project under the phone's session identifier. Throws the
    // JSON reader's error, notShared or invalidNewSession.
    Task<Controller> newSession(ZRCommand command);
    // Copies the command's attachments into the attachment folder and deletes their records.
    Task<std::vector<StoredAttachment>> fetchAttachments(ZRCommand command, Controller controller);

    // ---- Session events ----

    void handleEvent(const RemoteSessionController::Event& event, const QString& sessionID);
    // Saves one prompt record; saves of one prompt run in the order they were started. Once
    // saved, `notification` goes out if the prompt is still open; a failed save is made again
    // before each poll until it succeeds or a later save of the prompt took its place. True
    // when saved now.
    Task<bool> savePrompt(ZRPrompt prompt, std::optional<ZRNotification> notification = std::nullopt);
    // The phone notification's line for an open prompt.
    static QString promptNotificationText(const ZRPrompt& prompt);

    // Commands older than this are refused.
    static constexpr double kAgeLimitSeconds = 1800.0;

signals:
    void statusChanged();
    void controllersChanged();
    void promptsChanged();
    void handledCommandsChanged();
    void tokenChanged();
    void xcodeJobsChanged();
    void xcodeJobHoldersChanged();

private:
    // Which status text a command sets when it succeeded.
    enum class Outcome { conversation, purge, silent };
    // Runs the command's handler and tells which status text its success sets.
    Task<Outcome> dispatch(const ZRCommand& command);
    void setApprovalHint(const QString& text);
    // Saves a command's outcome on its record; a save that failed is made again at the next
    // polls. True when it was saved now.
    Task<bool> acknowledge(clouddb::Record record, clouddb::SavePolicy policy = clouddb::SavePolicy::ChangedKeys);
    Task<void> retryAcknowledgements();
    Task<void> retryPromptSaves();
    // The commands of the journal that an earlier run did not acknowledge.
    Task<void> recoverEarlierCommands();
    Task<void> recover(const CommandJournal::Entry& entry, clouddb::Record record);

    // ---- A page of changes, in the order `process` takes it ----
    struct PageCommand {
        ZRCommand command;
        clouddb::Record record;
    };
    // A pending record this host answers with "failed" and the text.
    struct Rejection {
        clouddb::Record record;
        QString text;
    };
    struct Page {
        std::vector<PageCommand> commands;
        std::vector<PageCommand> kept;
        std::vector<Rejection> rejections;
    };
    Page decode(std::vector<clouddb::Record>& records, const QString& host) const;
    bool isAnsweredAgain(const ZRCommand& command, const clouddb::Record& record) const;
    std::vector<PageCommand> keptCommands(const std::vector<PageCommand>& commands, const QString& host) const;
    void logPage(const Page& page, std::size_t recordCount, const QString& host) const;
    Task<void> runKept(std::vector<PageCommand> kept);
    Task<void> reject(Rejection rejection);
    Controller makeController(RemoteSessionController::Settings settings);
    void mirrorPrompt(const AgentPrompt& prompt, const QString& sessionID);
    void closePrompt(const QString& requestID);
    void postFailure(const QString& sessionID);
    ZRNotification notification(const QString& sessionID) const;
    void setStatus(QString status) { m_status.set(std::move(status)); }
    void storeToken();

    template<typename Fn>
    std::function<void()> teller(Fn signal) {
        return [this, signal] { (this->*signal)(); };
    }

    Observable<QString> m_status{teller(&RemoteCommandExecutor::statusChanged), QStringLiteral("Bereit")};
    CloudPublisher& m_publisher;
    AttachmentStore& m_attachmentStore;
    Observable<QHash<QString, Controller>> m_controllers{teller(&RemoteCommandExecutor::controllersChanged)};
    Observable<QHash<QString, ZRPrompt>> m_prompts{teller(&RemoteCommandExecutor::promptsChanged)};
    Observable<QSet<QString>> m_handledCommands{teller(&RemoteCommandExecutor::handledCommandsChanged)};
    Observable<std::optional<clouddb::ChangeToken>> m_token{teller(&RemoteCommandExecutor::tokenChanged)};
    std::optional<clouddb::ChangeToken> m_storedToken; // as in the defaults
    AlwaysAllowStore& m_alwaysAllow;

    CloudStore& m_store;
    Clock& m_clock;
    XcodeCommands m_xcode;
    // Ends the daily clean-up with the executor.
    StopSource m_housekeepingStop;
    struct UnsavedOutcome {
        clouddb::Record record;
        clouddb::SavePolicy policy;
    };
    // Outcomes whose save failed, by record name: saved again at the next polls until the save
    // succeeds or the record is gone.
    QHash<QString, UnsavedOutcome> m_unsavedAcknowledgements;
    // Every command from when it is taken until its outcome is saved, across restarts.
    CommandJournal m_journal;
    // Commands an earlier run took and did not acknowledge, taken up again at the next polls
    // until their records could be read.
    QSet<QString> m_unrecovered;
    // Commands handed to the execution step whose outcome is not saved or queued yet.
    QSet<QString> m_runningCommands;
    // One lock per prompt with a save under way, so that its saves land in order.
    QHash<QString, std::shared_ptr<AsyncMutex>> m_promptSaves;
    // Prompt states whose save failed, by prompt, with the notification that waits for it.
    struct UnsavedPrompt {
        ZRPrompt prompt;
        std::optional<ZRNotification> notification;
    };
    QHash<QString, UnsavedPrompt> m_unsavedPrompts;
};

} // namespace pontavo
