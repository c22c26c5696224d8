#include "workspace/xcode/JobRunner.h"

#include "platform/Process.h"

#include <QFileInfo>

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pontavo {

namespace {

constexpr int kPollMilliseconds = 100;
constexpr int kDrainMilliseconds = 200;

// Whether the tool itself has ended, without reaping it: while it is unreaped its process id
// still names its group, so the group can be signalled safely.
bool leaderHasExited(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
        if (errno != EINTR) return true;
    }
    return info.si_pid != 0;
}

} // namespace

JobRunner::JobRunner(bool unboundedLog)
    : m_log(std::make_shared<LogBuffer>(unboundedLog ? LogBuffer::kUnbounded : LogBuffer::kJobLines)) {}

JobRunner::~JobRunner() = default;

bool JobRunner::isCancelled() const {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

void JobRunner::cancel() {
    std::shared_ptr<ChildProcess> current;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_cancelSeen = true;
        current = m_current;
    }
    // sendSignal does nothing once the tool has been reaped.
    if (current) current->sendSignal(SIGINT);
}

int JobRunner::run(const QString& executable, const QStringList& arguments, const QString& workingDirectory) {
    if (isCancelled()) return -1;

    if (m_echoesCommands) {
        QStringList words{QFileInfo(executable).fileName()};
        words += arguments;
        m_log->append(QStringLiteral("$ ") + words.join(u' '));
    }

    ProcessSpec spec;
    spec.program = executable;
    spec.arguments = arguments;
    spec.workingDirectory = workingDirectory;
    spec.environment = {{QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8")}};
    spec.input = ProcessSpec::Input::Null;
    spec.standardOutput = ProcessSpec::Output::Pipe;
    spec.standardError = ProcessSpec::Output::IntoStdout;
    spec.ownProcessGroup = true;

    std::shared_ptr<ChildProcess> child = ChildProcess::start(spec); // a launch error passes through
    bool cancelledMeanwhile;
    {
        std::lock_guard lock(m_mutex);
        m_current = child;
        cancelledMeanwhile = m_cancelled;
    }
    // A cancel between the check above and now found no process to interrupt.
    if (cancelledMeanwhile) child->sendSignal(SIGINT);

    readOutput(*child);
    const ProcessExit exit = child->waitForExit();

    bool cancelled;
    {
        std::lock_guard lock(m_mutex);
        m_current.reset();
        cancelled = m_cancelled;
    }
    if (cancelled) return -1;
    return exit.crashed ? exit.signal : exit.exitCode;
}

void JobRunner::readOutput(ChildProcess& child) {
    const int fd = child.stdoutFd();
    if (fd < 0) return;
    char buffer[65536];
    auto readOnce = [&]() -> bool { // false at the end of the output
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            m_log->ingest(QByteArrayView(buffer, n));
            return true;
        }
        return n < 0 && (errno == EINTR || errno == EAGAIN);
    };
    while (true) {
        // A cancelled tool that has ended is done, even when a child of it that ignored the
        // interrupt still holds the pipe open: end the rest of its group and stop reading.
        if (m_cancelSeen.load() && leaderHasExited(child.pid())) {
            child.sendSignal(SIGKILL);
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, kDrainMilliseconds) > 0 && readOnce()) {}
            return;
        }
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, kPollMilliseconds);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (rc == 0) continue;
        if (!readOnce()) return;
    }
}

} // namespace pontavo
