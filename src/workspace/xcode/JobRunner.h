#pragma once

#include "workspace/xcode/LogBuffer.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

namespace pontavo {

class ChildProcess;

// Runs outside programs one after another for one piece of work, streaming everything they
// print into its log. Another thread may cancel it at any time: the running tool and its
// process group get SIGINT, and no further tool starts.
class JobRunner {
public:
    // unboundedLog: keep every line (one-off runs whose output is parsed); else the last 400.
    explicit JobRunner(bool unboundedLog);
    ~JobRunner();

    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    LogBuffer& log() { return *m_log; }
    // The same buffer, for readers that may outlive the runner.
    std::shared_ptr<LogBuffer> sharedLog() const { return m_log; }

    // Set before the runner is shared and before its first run.
    bool echoesCommands() const { return m_echoesCommands; }
    void setEchoesCommands(bool echo) { m_echoesCommands = echo; }

    // Runs one tool to its end with the host's environment plus LC_ALL=en_US.UTF-8, standard
    // output and error on one pipe into the log, and the null device as standard input.
    // Returns its exit status (the signal number when a signal ended it), or -1 when the
    // runner is cancelled. Throws ProcessLaunchError when the tool cannot be started.
    // Blocking: never call it on the main thread.
    int run(const QString& executable, const QStringList& arguments, const QString& workingDirectory);

    // Sets the cancel flag for good and interrupts the running tool's process group, if any.
    // Safe from any thread.
    void cancel();
    bool isCancelled() const;

private:
    void readOutput(ChildProcess& child);

    std::shared_ptr<LogBuffer> m_log;
    bool m_echoesCommands = true;
    mutable std::mutex m_mutex; // guards m_current and m_cancelled
    std::shared_ptr<ChildProcess> m_current;
    bool m_cancelled = false;
    std::atomic<bool> m_cancelSeen{false}; // lock-free copy of m_cancelled for the read loop
};

} // namespace pontavo
