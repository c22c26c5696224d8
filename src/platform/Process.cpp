#include "platform/Process.h"

#include <QFile>
#include <QMap>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pontavo {

namespace {

void ignoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
    int read = -1;
    int write = -1;
    void open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        read = fds[0];
        write = fds[1];
    }
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

ProcessExit exitFromStatus(int status) {
    ProcessExit e;
    if (WIFSIGNALED(status)) {
        e.crashed = true;
        e.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        e.exitCode = WEXITSTATUS(status);
    }
    return e;
}

std::vector<QByteArray> buildEnvironment(const ProcessSpec& spec) {
    QMap<QByteArray, QByteArray> env;
    if (!spec.clearEnvironment) {
        for (char** e = environ; e && *e; ++e) {
            QByteArray entry(*e);
            const int eq = entry.indexOf('=');
            if (eq <= 0) continue;
            env.insert(entry.left(eq), entry.mid(eq + 1));
        }
    }
    for (const auto& [name, value] : spec.environment) {
        if (value) env.insert(name.toUtf8(), value->toUtf8());
        else env.remove(name.toUtf8());
    }
    std::vector<QByteArray> out;
    out.reserve(env.size());
    for (auto it = env.begin(); it != env.end(); ++it) out.push_back(it.key() + '=' + it.value());
    return out;
}

} // namespace

ProcessLaunchError::ProcessLaunchError(QString program, int error)
    : Error(QStringLiteral("Das Programm „%1“ konnte nicht gestartet werden: %2")
                .arg(program, QString::fromLocal8Bit(std::strerror(error))),
            QStringLiteral("launch of %1 failed: %2").arg(program, QString::fromLocal8Bit(std::strerror(error)))),
      m_errno(error) {}

std::unique_ptr<ChildProcess> ChildProcess::start(const ProcessSpec& spec) {
    ignoreSigpipeOnce();

    Pipe in, out, err;
    auto cleanup = [&] {
        for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) Pipe::closeFd(*fd);
    };
    try {
        if (spec.input != ProcessSpec::Input::Null) in.open();
        if (spec.standardOutput == ProcessSpec::Output::Pipe ||
            spec.standardError == ProcessSpec::Output::IntoStdout)
            out.open();
        if (spec.standardError == ProcessSpec::Output::Pipe) err.open();
    } catch (const std::system_error& e) {
        cleanup();
        throw ProcessLaunchError(spec.program, e.code().value());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    static const char* devNull = "/dev/null";
    if (in.read >= 0) posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, devNull, O_RDONLY, 0);

    if (spec.standardOutput == ProcessSpec::Output::Pipe) posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, devNull, O_WRONLY, 0);

    switch (spec.standardError) {
    case ProcessSpec::Output::Pipe: posix_spawn_file_actions_adddup2(&actions, err.write, 2); break;
    case ProcessSpec::Output::IntoStdout: posix_spawn_file_actions_adddup2(&actions, out.write, 2); break;
    case ProcessSpec::Output::Null: posix_spawn_file_actions_addopen(&actions, 2, devNull, O_WRONLY, 0); break;
    }
    const QByteArray workDir = QFile::encodeName(spec.workingDirectory);
    if (!spec.workingDirectory.isEmpty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.constData());
    // Descriptors the host inherited or a library opened without close-on-exec stay out too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (spec.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    posix_spawnattr_setsigmask(&attr, &emptyMask);

    const QByteArray program = QFile::encodeName(spec.program);
    std::vector<QByteArray> args;
    args.push_back(program);
    for (const auto& a : spec.arguments) args.push_back(a.toUtf8());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envStrings = buildEnvironment(spec);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc;
    if (program.contains('/')) rc = ::posix_spawn(&pid, program.constData(), &actions, &attr, argv.data(), envp.data());
    else rc = ::posix_spawnp(&pid, program.constData(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    Pipe::closeFd(in.read);
    Pipe::closeFd(out.write);
    Pipe::closeFd(err.write);
    if (rc != 0) {
        cleanup();
        throw ProcessLaunchError(spec.program, rc);
    }

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->m_pid = pid;
    child->m_ownGroup = spec.ownProcessGroup;
    child->m_stdin = in.write;
    child->m_stdout = out.read;
    child->m_stderr = err.read;
    if (spec.input == ProcessSpec::Input::Data) {
        child->m_pendingInput = spec.inputData;
        // Written between reads: a blocking write could wait on a child that waits for us to read.
        ::fcntl(child->m_stdin, F_SETFL, ::fcntl(child->m_stdin, F_GETFL) | O_NONBLOCK);
        if (spec.inputData.isEmpty()) child->closeInput(); // nothing to send: end of input at once
    }
    return child;
}

ChildProcess::~ChildProcess() {
    closeInput();
    closeOutputs();
}

void ChildProcess::closeOutputs() {
    Pipe::closeFd(m_stdout);
    Pipe::closeFd(m_stderr);
}

void ChildProcess::closeInput() { Pipe::closeFd(m_stdin); }

bool ChildProcess::writeInput(const QByteArray& bytes) {
    if (m_stdin < 0) return false;
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(m_stdin, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false; // EPIPE: the child is gone
        }
        p += n;
        left -= n;
    }
    return true;
}

bool ChildProcess::sendSignal(int sig) {
    std::lock_guard lock(m_mutex);
    if (m_reaped || m_pid <= 0) return false;
    if (m_ownGroup && ::kill(-m_pid, sig) == 0) return true;
    return ::kill(m_pid, sig) == 0;
}

std::optional<ProcessExit> ChildProcess::tryReap(bool block) {
    // Wait without reaping first, so a concurrent signal never reaches a reused process id.
    siginfo_t info{};
    while (true) {
        {
            std::lock_guard lock(m_mutex);
            if (m_reaped) return m_exit;
        }
        info.si_pid = 0;
        const int rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        if (rc == 0) break;
        if (errno == EINTR) continue;
        // ECHILD: another thread reaped it between our check and the wait.
        std::lock_guard lock(m_mutex);
        if (m_reaped) return m_exit;
        return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    std::lock_guard lock(m_mutex);
    if (m_reaped) return m_exit; // another thread reaped it meanwhile
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
    m_exit = exitFromStatus(status);
    m_reaped = true;
    return m_exit;
}

bool ChildProcess::hasExited() {
    {
        std::lock_guard lock(m_mutex);
        if (m_reaped) return true;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
        if (errno != EINTR) return true;
    }
    return info.si_pid != 0;
}

bool ChildProcess::waitForExitUntil(std::chrono::steady_clock::time_point deadline) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    while (!hasExited()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0) ::close(pidfd);
            return false;
        }
        if (pidfd >= 0) {
            pollfd fd{pidfd, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(10)));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return true;
}

bool ChildProcess::isRunning() { return !tryReap(false).has_value(); }

ProcessExit ChildProcess::waitForExit() {
    auto e = tryReap(true);
    return e.value_or(ProcessExit{});
}

ProcessResult ChildProcess::readToEndAndWait(const ReadOptions& options) {
    ProcessResult result;
    using Clock = std::chrono::steady_clock;
    const auto deadline = options.timeLimit ? std::optional(Clock::now() + *options.timeLimit) : std::nullopt;
    qsizetype inputOffset = 0;
    char buffer[65536];
    while (m_stdout >= 0 || m_stderr >= 0 || (m_stdin >= 0 && inputOffset < m_pendingInput.size())) {
        pollfd fds[3];
        int count = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (m_stdout >= 0) { outIndex = count; fds[count++] = {m_stdout, POLLIN, 0}; }
        if (m_stderr >= 0) { errIndex = count; fds[count++] = {m_stderr, POLLIN, 0}; }
        if (m_stdin >= 0 && inputOffset < m_pendingInput.size()) { inIndex = count; fds[count++] = {m_stdin, POLLOUT, 0}; }
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                result.timedOut = true;
                break;
            }
            timeout = static_cast<int>(std::min<long long>(left, 1'000'000));
        }
        const int rc = ::poll(fds, static_cast<nfds_t>(count), timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (rc == 0) continue; // the deadline check above ends the loop
        if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(m_stdin, m_pendingInput.constData() + inputOffset,
                                      static_cast<size_t>(std::min<qsizetype>(m_pendingInput.size() - inputOffset, 65536)));
            if (n > 0) inputOffset += n;
            if (n < 0 && errno != EINTR && errno != EAGAIN) inputOffset = m_pendingInput.size();
            if (inputOffset >= m_pendingInput.size()) closeInput();
        }
        auto drain = [&](int index, int& fd, QByteArray& into, bool isStdout) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                QByteArray chunk(buffer, n);
                if (isStdout && options.onOutput) options.onOutput(chunk);
                if (!isStdout || options.keepOutput) into.append(chunk);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                Pipe::closeFd(fd);
            }
        };
        drain(outIndex, m_stdout, result.standardOutput, true);
        drain(errIndex, m_stderr, result.standardError, false);
    }
    if (m_stdin >= 0 && !m_pendingInput.isEmpty()) closeInput();
    // Output ended (or went elsewhere) before the process did: the time limit still holds.
    if (deadline && !result.timedOut && !waitForExitUntil(*deadline)) result.timedOut = true;

    if (result.timedOut) {
        // Reading stops here: a grandchild that keeps the pipe open cannot hold us.
        closeOutputs();
        sendSignal(options.limitSignal);
        waitForExitUntil(Clock::now() + options.killGrace);
        // The leader is not reaped yet, so its id still names the group: end what is left of it.
        sendSignal(SIGKILL);
    }
    static_cast<ProcessExit&>(result) = waitForExit();
    return result;
}

ProcessResult runProcess(const ProcessSpec& spec, const ReadOptions& options) {
    auto child = ChildProcess::start(spec);
    return child->readToEndAndWait(options);
}

} // namespace pontavo
