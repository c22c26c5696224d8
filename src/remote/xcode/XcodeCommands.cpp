/*
 * Runs the phone's build, test, run and TestFlight commands, lists a project's options and cancels
 * jobs. runXcode checks the payload and the project root, then waits for sendOptions to deliver
 * its list or for startJob to accept a job, which runXcodeJob carries on by itself. The tools, the
 * progress reports and the time limit of a job work side by side and meet in its JobRunner, which
 * holds the log and the cancelled state. m_jobs finds the runner by command id for cancelling, and
 * m_holders allows one job per project root; both are filled on acceptance and cleared after the
 * final log.
 */
#include "remote/xcode/XcodeCommands.h"

#include "platform/DebugLog.h"
#include "platform/async/Background.h"
#include "remote/executor/CommandPayload.h"
#include "platform/async/Spawn.h"
#include "remote/executor/RemoteCommandError.h"
#include "remote/results/ResultFile.h"
#include "workspace/xcode/XcodeRunner.h"

#include <QJsonValue>
#include <QRegularExpression>
#include <QUuid>

namespace pontavo {

namespace {

using Code = RemoteCommandError::Code;

// The states of a job. Each also ends the name its log is sent under, as in "job.running", so
// changing a word changes what the phone receives.
const QString kRunning = QStringLiteral("running");
const QString kSucceeded = QStringLiteral("succeeded");
const QString kFailed = QStringLiteral("failed");
const QString kCancelled = QStringLiteral("cancelled");

// The actions that start a job; "cancel" and "options" are dealt with before this is asked.
bool isJobAction(const QString& action) {
    return action == QLatin1String("build") || action == QLatin1String("test") || action == QLatin1String("run") ||
           action == QLatin1String("testflight");
}

// The whole text: "$" alone would also let a line break at the end through.
bool matches(const QString& text, const char* pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern))).match(text).hasMatch();
}

// Never an option to the tools: a destination that began with "-" would reach them as one.
bool isValidDestination(const QString& destination) {
    // The first character must be a letter or digit: "A1-B2" passes, while "-x", "a b" and the
    // empty text do not.
    return destination == QLatin1String("mac") || matches(destination, "[A-Za-z0-9][A-Za-z0-9-]*");
}

bool isValidKind(const QString& kind) {
    return kind == QLatin1String("device") || kind == QLatin1String("simulator") || kind == QLatin1String("mac");
}

// The project folder's name for the notification: the last component of the root.
QString folderName(const QString& root) {
    // Empty parts are skipped, so "/work/App/" gives "App". For "/" nothing is left, and the
    // notification then goes without a folder.
    const QStringList parts = root.split(u'/', Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

} // namespace

// What an accepted command needs after startJob has returned. The job's coroutine and its two
// timers hold it together by shared pointer.
struct XcodeCommands::Job {
    ZRCommand command;
    // Also held by m_jobs, through which a later cancel command reaches the running tools.
    std::shared_ptr<JobRunner> runner;
    QString action;
    QString root;         // as the phone sent it: the holder key and the notification's name
    QString resolvedRoot; // where the tools run
    QString container;
    QString scheme;
    QString destination;
    QString kind;
    // Empty when the phone sent no text for it.
    std::optional<QString> buildNumber;
    // The report last handed over for sending; an unchanged one is not sent again while the job
    // runs.
    QString lastPublishedLog;
};

XcodeCommands::XcodeCommands(CloudStore& store, Clock& clock, NotificationPoster post, QObject* parent)
    : QObject(parent), m_store(store), m_clock(clock), m_post(std::move(post)) {}

XcodeCommands::~XcodeCommands() = default;

// An action that is none of the three tested is worded as a build. Cancelled jobs do not get here,
// since runXcodeJob returns before.
QString XcodeCommands::jobResultText(const QString& action, bool succeeded) {
    if (action == QLatin1String("test")) {
        return succeeded ? QStringLiteral("Die Tests sind durchgelaufen.") : QStringLiteral("Tests fehlgeschlagen.");
    }
    if (action == QLatin1String("testflight")) {
        return succeeded ? QStringLiteral("Der Build ist hochgeladen und erscheint in TestFlight, sobald Apple ihn verarbeitet hat.")
                         : QStringLiteral("Der TestFlight-Build ist fehlgeschlagen.");
    }
    if (action == QLatin1String("run")) {
        return succeeded ? QStringLiteral("Die App läuft auf dem Gerät.") : QStringLiteral("Starten fehlgeschlagen.");
    }
    return succeeded ? QStringLiteral("Der Build war erfolgreich.") : QStringLiteral("Der Build ist fehlgeschlagen.");
}

Task<void> XcodeCommands::runXcode(ZRCommand command, SharedProjects shared) {
    const std::optional<QJsonObject> object = readPayloadObject(command.answerJSON);
    if (!object) throw RemoteCommandError(Code::invalidAnswer);
    const QJsonObject& payload = *object;
    const QJsonValue actionValue = payload.value(QLatin1String("action"));
    if (!actionValue.isString()) throw RemoteCommandError(Code::invalidAnswer);
    const QString action = actionValue.toString();

    // Handled before the project root is looked at, so a cancel needs nothing but the job's
    // command id. An unknown id is no error, as the job may have ended meanwhile. The entry stays
    // in m_jobs until runXcodeJob has finished its cleanup.
    if (action == QLatin1String("cancel")) {
        const QJsonValue job = payload.value(QLatin1String("job"));
        if (job.isString()) {
            if (auto found = m_jobs.find(job.toString()); found != m_jobs.end()) found->second->cancel();
        }
        co_return;
    }

    const QString root = ProjectBoundary::sharedRoot(payload, shared);
    auto resolve = [root, shared] { return ProjectBoundary::resolveRoot(root, shared); };
    const QString resolvedRoot = co_await inBackground(std::move(resolve));

    if (action == QLatin1String("options")) {
        Task<void> sending = sendOptions(command, resolvedRoot);
        co_await std::move(sending);
        co_return;
    }
    if (!isJobAction(action)) throw RemoteCommandError(Code::invalidAnswer);
    Task<void> starting = startJob(command, payload, action, root, resolvedRoot);
    co_await std::move(starting);
}

// Runs the listing against a time limit; the two share the tool runs, through which the limit
// stops a listing that takes too long.
Task<void> XcodeCommands::sendOptions(ZRCommand command, QString resolvedRoot) {
    // A listing that hangs is interrupted like a job, only sooner.
    auto runs = std::make_shared<XcodeRunner::ToolRuns>();
    StopSource limitStop;
    Task<void> limit = enforceListingTimeLimit(runs, limitStop.token());
    auto list = [resolvedRoot, runs] {
        // The tools read the project's container, so it must not lead out of the project.
        ProjectBoundary::resolveInside(resolvedRoot, resolvedRoot + u'/' + XcodeRunner::container(resolvedRoot));
        return XcodeRunner::optionsJSON(XcodeRunner::options(resolvedRoot, runs.get()));
    };
    QByteArray json;
    std::exception_ptr failure;
    try {
        json = co_await inBackground(std::move(list));
    } catch (...) {
        // Kept instead of thrown on: the timer must be stopped and awaited first, and a handler
        // cannot contain co_await.
        failure = std::current_exception();
    }
    limitStop.requestStop();
    co_await std::move(limit);
    // Asked before the failure, because tools stopped by the limit may make the listing fail with
    // an error that does not name the limit.
    if (runs->isCancelled()) throw XcodeRunner::Failure(QStringLiteral("Abgebrochen: Zeitlimit von 5 Minuten."));
    if (failure) std::rethrow_exception(failure);
    const QString text = QString::fromUtf8(json);
    const QString fileName = QStringLiteral("options.json");
    // The 0 stands where a job's log gives its number of problems.
    co_await publishText(m_store, text, fileName, 0, command);
}

Task<void> XcodeCommands::enforceListingTimeLimit(std::shared_ptr<XcodeRunner::ToolRuns> runs, StopToken stop) {
    co_await sleepFor(kOptionsTimeLimit, m_clock, stop);
    // The wait can end by the stop as well as by the time; without this test a listing that has
    // just finished would be cancelled.
    if (stop.stop_requested()) co_return;
    runs->cancel();
}

// Checks the payload step by step and registers the job last, so a refused command leaves nothing
// behind in m_jobs or m_holders.
Task<void> XcodeCommands::startJob(ZRCommand command, QJsonObject payload, QString action, QString root,
                                   QString resolvedRoot) {

    const QJsonValue containerValue = payload.value(QLatin1String("container"));
    if (!containerValue.isString()) throw RemoteCommandError(Code::invalidAnswer);
    const QString container = containerValue.toString();
    // A bare name directly in the project folder: "App.xcodeproj" passes, "sub/App.xcodeproj" does
    // not.
    if (container.contains(u'/') ||
        !(container.endsWith(QLatin1String(".xcodeproj")) || container.endsWith(QLatin1String(".xcworkspace")))) {
        throw RemoteCommandError(Code::invalidAnswer);
    }
    auto locate = [resolvedRoot, container] {
        try {
            ProjectBoundary::resolveInside(resolvedRoot, resolvedRoot + u'/' + container);
        } catch (const RemoteCommandError& e) {
            // A container that leads out of the project is refused as such; a missing one is a bad payload.
            if (e.code() == Code::fileMissing) throw RemoteCommandError(Code::invalidAnswer);
            throw;
        }
    };
    co_await inBackground(std::move(locate));

    const QJsonValue schemeValue = payload.value(QLatin1String("scheme"));
    const QString scheme = schemeValue.toString();
    // A value that is no text reads as empty. A scheme beginning with "-" could be taken for an
    // option by the tools.
    if (!schemeValue.isString() || scheme.isEmpty() || scheme.startsWith(u'-')) throw RemoteCommandError(Code::invalidAnswer);
    const QString destination = payload.value(QLatin1String("destination")).toString();
    const QString kind = payload.value(QLatin1String("kind")).toString();
    // A TestFlight job uses neither destination nor kind, so they are not checked for it. For the
    // other actions a missing value has become an empty text, which fails here.
    if (action != QLatin1String("testflight") && !(isValidDestination(destination) && isValidKind(kind))) {
        throw RemoteCommandError(Code::invalidAnswer);
    }
    std::optional<QString> buildNumber;
    if (const QJsonValue value = payload.value(QLatin1String("buildNumber")); value.isString()) {
        // One to twelve digits: "42" passes, "1.2" is refused. A JSON number instead of a text
        // counts as not given.
        if (!matches(value.toString(), "[0-9]{1,12}")) throw RemoteCommandError(Code::invalidAnswer);
        buildNumber = value.toString();
    }

    // From the busy test to the accepted job without a suspension: of two commands for one
    // root exactly one gets it.
    if (m_holders.contains(root)) throw XcodeRunner::Failure(QStringLiteral("Für dieses Projekt läuft schon ein Auftrag."));
    auto job = std::make_shared<Job>(Job{
        .command = command,
        .runner = std::make_shared<JobRunner>(false),
        .action = action,
        .root = root,
        .resolvedRoot = resolvedRoot,
        .container = container,
        .scheme = scheme,
        .destination = destination,
        .kind = kind,
        .buildNumber = buildNumber,
    });
    // Filed under the command's id, which is what a cancel command names as "job".
    m_jobs[command.id] = job->runner;
    m_holders.insert(root, command.id);
    emit xcodeJobsChanged();
    emit xcodeJobHoldersChanged();
    // The command is done once the job is accepted; what goes wrong later shows in the job's log
    // and notification, not as an error of the command.
    spawn(runXcodeJob(std::move(job)));
}

// Runs an accepted job to its end: tools in the background, timers beside them, then the final
// log, the release of the project and the notification.
Task<void> XcodeCommands::runXcodeJob(std::shared_ptr<Job> job) {
    hostLog(QStringLiteral("xcode"), [&] {
        return QStringLiteral("Auftrag %1 %2 → %3 (%4)").arg(job->action, job->scheme, job->destination, job->kind);
    });
    // While the report is still empty it equals this, so publishJobLog sends no progress yet.
    job->lastPublishedLog.clear();

    StopSource progressStop;
    StopSource limitStop;
    Task<void> progress = reportJobProgress(job, progressStop.token());
    Task<void> limit = enforceJobTimeLimit(job, limitStop.token());
    // Takes copies of the fields instead of the job, so the background work shares just the runner
    // with the timers, which change the job meanwhile.
    auto perform = [runner = job->runner, action = job->action, root = job->resolvedRoot, container = job->container,
                    scheme = job->scheme, destination = job->destination, kind = job->kind,
                    buildNumber = job->buildNumber]() -> QString {
        bool succeeded = false;
        try {
            succeeded = action == QLatin1String("testflight")
                            ? XcodeRunner::testFlight(root, container, scheme, buildNumber, *runner)
                            : XcodeRunner::buildOrRun(action, root, container, scheme, destination, kind, *runner);
        } catch (const std::exception& e) {
            // The error becomes part of the log and the state "failed", so the cleanup after the
            // run still takes place.
            runner->log().append(localizedText(e));
            return kFailed;
        }
        // Cancelling outranks the tools' result. The time limit cancels too, so a job it stopped
        // ends here as "cancelled" even if the tools returned success.
        if (runner->isCancelled()) return kCancelled;
        return succeeded ? kSucceeded : kFailed;
    };
    const QString state = co_await inBackground(std::move(perform));

    // Both timers end before the final log goes out, so a progress save still under way
    // cannot land after it and show the job as running again.
    progressStop.requestStop();
    limitStop.requestStop();
    co_await std::move(progress);
    co_await std::move(limit);

    co_await publishJobLog(job, state);
    hostLog(QStringLiteral("xcode"), [&] { return QStringLiteral("Auftrag beendet: ") + state; });

    // Released after the final log, so a new job for this root cannot start while the old log is
    // still being sent.
    m_jobs.erase(job->command.id);
    m_holders.remove(job->root);
    emit xcodeJobsChanged();
    emit xcodeJobHoldersChanged();

    // Whether the phone or the time limit cancelled it, the job ends with its log and no
    // notification.
    if (state == kCancelled) co_return;
    const QString sentence = jobResultText(job->action, state == kSucceeded);
    // For the root "/work/Shop", the scheme "Beta" and a passed test the message is "Shop · Beta",
    // a line break and "Die Tests sind durchgelaufen."
    const QString folder = folderName(job->root);
    ZRNotification notification{
        .id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
        .sessionID = job->command.sessionID,
        .conversationTitle = job->scheme,
        .message = folder.isEmpty() ? sentence : folder + QStringLiteral(" · ") + job->scheme + u'\n' + sentence,
        .kind = ZRNotification::Kind::finished,
        .createdAt = m_clock.now(),
        .promptID = QString(),
    };
    co_await m_post(std::move(notification));
}

Task<void> XcodeCommands::publishJobLog(std::shared_ptr<Job> job, QString state) {
    const QString report = job->runner->log().report();
    // Applies to progress alone: a final log with the same text still has to go out, because its
    // name changes, for instance from "job.running" to "job.succeeded".
    if (state == kRunning && report == job->lastPublishedLog) co_return;
    // Noted before sending, so a failed send is not repeated for the same text.
    job->lastPublishedLog = report;
    const qint64 problems = job->runner->log().problemCount();
    // No send error leaves this method. It would otherwise end the progress loop, or stop
    // runXcodeJob before it releases the root, and further jobs for that project would be refused.
    try {
        const QString fileName = QStringLiteral("job.") + state;
        co_await publishText(m_store, report, fileName, problems, job->command);
    } catch (...) {
        // The next change of the log is sent again; the final log always is.
    }
}

// Waits first and sends then, so a job shorter than the interval sends just its final log. Each
// send is awaited before the next wait, so progress logs do not overlap.
Task<void> XcodeCommands::reportJobProgress(std::shared_ptr<Job> job, StopToken stop) {
    while (!stop.stop_requested()) {
        co_await sleepFor(kProgressInterval, m_clock, stop);
        if (stop.stop_requested()) co_return;
        co_await publishJobLog(job, kRunning);
    }
}

Task<void> XcodeCommands::enforceJobTimeLimit(std::shared_ptr<Job> job, StopToken stop) {
    co_await sleepFor(kTimeLimit, m_clock, stop);
    if (stop.stop_requested()) co_return;
    // Written before the cancel, so the reason is already in the log when the tools stop and the
    // final report is made.
    job->runner->log().append(QStringLiteral("Abgebrochen: Zeitlimit von 30 Minuten."));
    job->runner->cancel();
}

} // namespace pontavo
