#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include <sys/types.h>

namespace pontavo {

// The agent processes this host started, kept in a small file of the host's data folder as
// well, so that the next run can end those that outlived a killed host before it resumes their
// sessions. Each agent leads a process group of its own; ending one ends its tools too.
// Thread-safe.
class AgentProcesses {
public:
    static AgentProcesses& shared();

    // How one running agent is reached.
    struct Handle {
        std::function<bool(int)> signal; // to its process group; false once it is reaped
        std::function<bool()> hasEnded;
    };

    void started(pid_t pid, const QString& sessionID, Handle handle);
    void ended(pid_t pid);

    // Ends what agents of earlier runs left running: SIGTERM to each group, SIGKILL after a
    // grace. Blocking; the first call of a run does it, later calls wait for it to finish.
    void endEarlierRuns();
    // Ends every agent of this run: SIGINT (the agent stops its turn), SIGTERM after `grace`,
    // SIGKILL after another. Blocking; returns once all have ended or were killed.
    void endAll(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));

    std::size_t runningCount() const;

    // "agents.json" in the host's data folder.
    static QString file();

private:
    struct Running {
        QString sessionID;
        qint64 startTicks = 0;
        Handle handle;
    };
    void store() const; // under m_mutex

    mutable std::mutex m_mutex;
    std::map<pid_t, Running> m_running;
    std::once_flag m_earlierRunsEnded;
};

} // namespace pontavo
