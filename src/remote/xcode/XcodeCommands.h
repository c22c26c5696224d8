#pragma once

// moc cannot parse the coroutine headers; it needs none of them.
#ifndef Q_MOC_RUN
#include "cloud/store/CloudStore.h"
#include "cloud/records/ZRCommand.h"
#include "cloud/records/ZRNotification.h"
#include "platform/async/Clock.h"
#include "platform/async/Stop.h"
#include "platform/async/Task.h"
#include "remote/boundary/ProjectBoundary.h"
#include "workspace/xcode/JobRunner.h"
#endif

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace pontavo {

namespace XcodeRunner {
class ToolRuns;
}

// The phone's Xcode work: the options of a project, and build, test, run and TestFlight jobs,
// at most one per project root, each followed through its log attachment. Main thread.
class XcodeCommands : public QObject {
    Q_OBJECT
public:
    using NotificationPoster = std::function<Task<void>(ZRNotification)>;

    static constexpr std::chrono::milliseconds kProgressInterval{2500};
    static constexpr std::chrono::milliseconds kTimeLimit{1'800'000};
    // The options listing's tools together.
    static constexpr std::chrono::milliseconds kOptionsTimeLimit{300'000};

    // `post` hands the job notification to the publisher; it never throws.
    XcodeCommands(CloudStore& store, Clock& clock, NotificationPoster post, QObject* parent = nullptr);
    ~XcodeCommands() override;

    // The `xcode` command. "cancel" stops the named job; "options" sends "options.json"; a job
    // action is checked and started, and returns once it runs. Throws the JSON reader's error,
    // RemoteCommandError (invalidAnswer, notShared, outsideProject), XcodeRunner::Failure, and
    // the errors of the options listing and of sending.
    Task<void> runXcode(ZRCommand command, SharedProjects shared);

    // The running jobs under the identifier of the command that started each.
    const std::map<QString, std::shared_ptr<JobRunner>>& xcodeJobs() const { return m_jobs; }
    // The one running job of each root (as the phone wrote it): the command identifier.
    const QHash<QString, QString>& xcodeJobHolders() const { return m_holders; }

    // The sentence the notification of an ended job closes with.
    static QString jobResultText(const QString& action, bool succeeded);

signals:
    void xcodeJobsChanged();
    void xcodeJobHoldersChanged();

private:
    struct Job;

    // Lists the schemes and destinations and sends them as "options.json".
    Task<void> sendOptions(ZRCommand command, QString resolvedRoot);
    Task<void> enforceListingTimeLimit(std::shared_ptr<XcodeRunner::ToolRuns> runs, StopToken stop);
    // Checks a job's payload and starts it; returns once it runs.
    Task<void> startJob(ZRCommand command, QJsonObject payload, QString action, QString root, QString resolvedRoot);
    Task<void> runXcodeJob(std::shared_ptr<Job> job);
    Task<void> publishJobLog(std::shared_ptr<Job> job, QString state);
    Task<void> reportJobProgress(std::shared_ptr<Job> job, StopToken stop);
    Task<void> enforceJobTimeLimit(std::shared_ptr<Job> job, StopToken stop);

    CloudStore& m_store;
    Clock& m_clock;
    NotificationPoster m_post;
    std::map<QString, std::shared_ptr<JobRunner>> m_jobs;
    QHash<QString, QString> m_holders;
};

} // namespace pontavo
