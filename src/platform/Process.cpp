/*
 * Starts child processes, feeds and reads their pipes, and collects their exit. A start opens the
 * pipes, builds the exec arguments and then either uses posix_spawn or, for a child that must end
 * with the host, forks on a thread kept for that. The child object afterwards owns the host's pipe
 * ends and the process id. Finding out that a process ended is kept apart from reaping it, and a
 * mutex covers reaping and signalling, so the id stays valid while a signal is sent. Reading to
 * the end serves input, output and the time limit in one poll loop.
 */
#include "platform/Process.h"

#include <QFile>
#include <QMap>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pontavo {

namespace {

// Holds for the whole host process. Without it, writing to a child that closed its input would end
// the host; with it the write fails with EPIPE.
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
    // Sets the field to -1, so closing the same end again does nothing.
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Death by any signal counts as crashed, so a process that SIGTERM or SIGKILL ended after a time
// limit does too.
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
            // Skips entries with no equals sign or no name. Only the first sign splits: A=b=c
            // gives the name A and the value b=c.
            if (eq <= 0) continue;
            env.insert(entry.left(eq), entry.mid(eq + 1));
        }
    }
    // Applied after the inherited variables, so a given value replaces the host's and a name
    // without a value removes it.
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

namespace {

struct Pipes {
    Pipe in, out, err;
    void closeAll() {
        for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) Pipe::closeFd(*fd);
    }
    // The child's ends, once it has them.
    void closeChildEnds() {
        Pipe::closeFd(in.read);
        Pipe::closeFd(out.write);
        Pipe::closeFd(err.write);
    }
};

Pipes openPipes(const ProcessSpec& spec) {
    Pipes pipes;
    try {
        if (spec.input != ProcessSpec::Input::Null) pipes.in.open();
        // Stderr sent into stdout needs this pipe even when stdout itself is discarded; the pipe
        // then carries stderr alone.
        if (spec.standardOutput == ProcessSpec::Output::Pipe || spec.standardError == ProcessSpec::Output::IntoStdout)
            pipes.out.open();
        if (spec.standardError == ProcessSpec::Output::Pipe) pipes.err.open();
    } catch (const std::system_error& e) {
        // A later pipe may fail after earlier ones were opened, so all are closed before the error
        // goes on.
        pipes.closeAll();
        throw ProcessLaunchError(spec.program, e.code().value());
    }
    return pipes;
}

// What exec needs, built before the child exists.
struct ExecArguments {
    QByteArray program;
    std::vector<QByteArray> args;
    std::vector<char*> argv;
    std::vector<QByteArray> envStrings;
    std::vector<char*> envp;
    QByteArray workDir;

    explicit ExecArguments(const ProcessSpec& spec)
        : program(QFile::encodeName(spec.program)), envStrings(buildEnvironment(spec)),
          workDir(QFile::encodeName(spec.workingDirectory)) {
        args.push_back(program);
        for (const auto& a : spec.arguments) args.push_back(a.toUtf8());
        // `argv` and `envp` point into the byte arrays of `args` and `envStrings`, so pointers are
        // taken only once a list is filled, and neither list may change before exec.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// A signal set to ignore stays ignored across exec, so without this reset a child would inherit
// the host's ignored SIGPIPE.
const int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};
const char* const kDevNull = "/dev/null";

// Returns the child's pid, or fails with the error number.
int spawnChild(const ProcessSpec& spec, const Pipes& pipes, ExecArguments& exec, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on 0, 1 or 2 does not carry close-on-exec, unlike the pipe end it comes from,
    // and so survives the exec.
    if (pipes.in.read >= 0) posix_spawn_file_actions_adddup2(&actions, pipes.in.read, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, kDevNull, O_RDONLY, 0);

    if (spec.standardOutput == ProcessSpec::Output::Pipe) posix_spawn_file_actions_adddup2(&actions, pipes.out.write, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, kDevNull, O_WRONLY, 0);

    switch (spec.standardError) {
    case ProcessSpec::Output::Pipe: posix_spawn_file_actions_adddup2(&actions, pipes.err.write, 2); break;
    case ProcessSpec::Output::IntoStdout: posix_spawn_file_actions_adddup2(&actions, pipes.out.write, 2); break;
    case ProcessSpec::Output::Null: posix_spawn_file_actions_addopen(&actions, 2, kDevNull, O_WRONLY, 0); break;
    }
    if (!spec.workingDirectory.isEmpty()) posix_spawn_file_actions_addchdir_np(&actions, exec.workDir.constData());
    // Descriptors the host inherited or a library opened without close-on-exec stay out too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (spec.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's own pid, which is what sendSignal
        // relies on when it signals the negated pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : kDefaultSignals) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t emptyMask;
    // The signal mask is inherited as well: a signal blocked in the starting thread would stay
    // blocked in the child.
    sigemptyset(&emptyMask);
    posix_spawnattr_setsigmask(&attr, &emptyMask);

    int rc;
    // A program with a slash is taken as a path; a bare name is searched for on the PATH.
    if (exec.program.contains('/'))
        rc = ::posix_spawn(&pid, exec.program.constData(), &actions, &attr, exec.argv.data(), exec.envp.data());
    else rc = ::posix_spawnp(&pid, exec.program.constData(), &actions, &attr, exec.argv.data(), exec.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// A bare name looked up on the host's PATH, as posix_spawnp would; empty when not found.
QByteArray resolvedProgram(const QByteArray& program) {
    // This search runs before the fork, because it allocates memory, which is not allowed between
    // fork and exec in a program with several threads.
    if (program.contains('/')) return program;
    const QByteArray path = qgetenv("PATH").isEmpty() ? QByteArray("/usr/local/bin:/usr/bin:/bin") : qgetenv("PATH");
    for (const QByteArray& dir : path.split(':')) {
        const QByteArray candidate = (dir.isEmpty() ? QByteArray(".") : dir) + '/' + program;
        if (::access(candidate.constData(), X_OK) == 0) return candidate;
    }
    return {};
}

[[noreturn]] void failChild(int report) {
    // Saved first, as the write may change errno.
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// Between fork and exec: async-signal-safe calls only. Reports a failure's errno on `report`.
[[noreturn]] void becomeChild(const ProcessSpec& spec, const Pipes& pipes, ExecArguments& exec,
                              const QByteArray& program, pid_t parent, int report) {
    auto fail = [report] { failChild(report); };
    // Ends with the host, also when the host is killed; a host already gone ends it at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
    // Checked after prctl, not before: a host that died before the signal was set up would send
    // none, and the child would run on. Nobody is left to read a report, so none is written.
    if (::getppid() != parent) ::_exit(127);
    if (spec.ownProcessGroup && ::setpgid(0, 0) != 0) fail();
    // A source of -1 stands for /dev/null, opened here with the mode given.
    auto redirect = [&](int from, int to, int mode) {
        if (from < 0) from = ::open(kDevNull, mode);
        if (from < 0 || ::dup2(from, to) < 0) fail();
    };
    redirect(pipes.in.read, 0, O_RDONLY);
    redirect(spec.standardOutput == ProcessSpec::Output::Pipe ? pipes.out.write : -1, 1, O_WRONLY);
    redirect(spec.standardError == ProcessSpec::Output::Pipe        ? pipes.err.write
             : spec.standardError == ProcessSpec::Output::IntoStdout ? pipes.out.write
                                                                     : -1,
             2, O_WRONLY);
    if (!spec.workingDirectory.isEmpty() && ::chdir(exec.workDir.constData()) != 0) fail();
    // The handlers are reset before the mask is emptied; otherwise a waiting signal could still
    // run a handler of the host inside the child.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int s : kDefaultSignals) ::sigaction(s, &standard, nullptr);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    ::sigprocmask(SIG_SETMASK, &emptyMask, nullptr);
    // The report pipe is close-on-exec and stays open until the exec.
    for (int fd = 3; fd < report; ++fd) ::close(fd);
    ::syscall(SYS_close_range, report + 1, ~0U, 0);
    ::execve(program.constData(), exec.argv.data(), exec.envp.data());
    // Reached only when execve failed, since it does not return on success.
    failChild(report);
}

// One thread for the whole run: the parent-death signal follows the thread that forked, and a
// session's own thread ends before its agent does.
class ForkingThread {
public:
    static ForkingThread& shared() {
        static ForkingThread* thread = new ForkingThread; // never destroyed: it outlives every child
        return *thread;
    }
    // Hands `job` to the thread and returns once it has run. The thread keeps only a pointer, so
    // the job and what it captures may live on the caller's stack. One job runs at a time.
    void run(const std::function<void()>& job) {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return !m_job; });
        m_job = &job;
        m_ready.notify_all();
        // Compares with its own job instead of null, because another caller may have put in the
        // next job before this one wakes.
        m_done.wait(lock, [&] { return m_job != &job; });
    }

private:
    ForkingThread() {
        std::thread([this] {
            // The lock stays held while a job runs and is given up only in the wait, so callers
            // cannot change `m_job` in the middle of a job.
            std::unique_lock lock(m_mutex);
            while (true) {
                m_ready.wait(lock, [&] { return m_job != nullptr; });
                (*m_job)();
                m_job = nullptr;
                m_done.notify_all();
            }
        }).detach();
    }
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_done;
    const std::function<void()>* m_job = nullptr;
};

// Returns 0 or an error number, as spawnChild does, although fork itself cannot tell whether the
// exec worked. The child reports over a close-on-exec pipe: a successful exec closes it and the
// read gives end of file, while a failure sends errno.
int forkChildEndingWithHost(const ProcessSpec& spec, const Pipes& pipes, ExecArguments& exec, pid_t& pid) {
    const QByteArray program = resolvedProgram(exec.program);
    if (program.isEmpty()) return ENOENT;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    int error = 0;
    const pid_t parent = ::getpid();
    const std::function<void()> job = [&] {
        pid = ::fork();
        // Does not return, so the child never goes back into the thread's loop.
        if (pid == 0) becomeChild(spec, pipes, exec, program, parent, report[1]);
        if (pid < 0) error = errno;
    };
    ForkingThread::shared().run(job);
    ::close(report[1]);
    if (error == 0) {
        int childError = 0;
        ssize_t n;
        // Blocks until the child has either reached the new program or reported, so the caller
        // knows the outcome on return.
        while ((n = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {}
        if (n == sizeof childError) {
            error = childError;
            int status = 0;
            // The failed child has an exit status to collect; without this it would remain as a
            // zombie, as no ChildProcess is made for it.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }
    }
    ::close(report[0]);
    return error;
}

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const ProcessSpec& spec) {
    ignoreSigpipeOnce();
    Pipes pipes = openPipes(spec);
    ExecArguments exec(spec);
    pid_t pid = -1;
    const int rc = spec.endsWithHost ? forkChildEndingWithHost(spec, pipes, exec, pid) : spawnChild(spec, pipes, exec, pid);
    // Needed on success too: while the host holds a write end of an output pipe, reading it would
    // never reach the end.
    pipes.closeChildEnds();
    if (rc != 0) {
        pipes.closeAll();
        throw ProcessLaunchError(spec.program, rc);
    }

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->m_pid = pid;
    child->m_ownGroup = spec.ownProcessGroup;
    child->m_stdin = pipes.in.write;
    child->m_stdout = pipes.out.read;
    child->m_stderr = pipes.err.read;
    if (spec.input == ProcessSpec::Input::Data) {
        child->m_pendingInput = spec.inputData;
        // Written between reads: a blocking write could wait on a child that waits for us to read.
        ::fcntl(child->m_stdin, F_SETFL, ::fcntl(child->m_stdin, F_GETFL) | O_NONBLOCK);
        if (spec.inputData.isEmpty()) child->closeInput(); // nothing to send: end of input at once
    }
    return child;
}

// Closes the pipe ends only; the process is neither signalled nor reaped here.
ChildProcess::~ChildProcess() {
    closeInput();
    closeOutputs();
}

void ChildProcess::closeOutputs() {
    Pipe::closeFd(m_stdout);
    Pipe::closeFd(m_stderr);
}

void ChildProcess::closeInput() { Pipe::closeFd(m_stdin); }

// For input that a caller writes itself. It waits while the pipe is full, and part of the bytes
// may have gone out when it returns false.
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
    // Once reaped, the id may belong to a new process. The lock keeps tryReap from reaping between
    // this check and the kill.
    if (m_reaped || m_pid <= 0) return false;
    // Tries the whole group first, which also reaches the child's own children; when that fails
    // the process alone gets the signal.
    if (m_ownGroup && ::kill(-m_pid, sig) == 0) return true;
    return ::kill(m_pid, sig) == 0;
}

// Gives the exit once the process has ended, whoever reaped it, and the same one on later calls.
// With `block` false it gives nothing while the process runs.
std::optional<ProcessExit> ChildProcess::tryReap(bool block) {
    // Wait without reaping first, so a concurrent signal never reaches a reused process id.
    siginfo_t info{};
    while (true) {
        {
            std::lock_guard lock(m_mutex);
            if (m_reaped) return m_exit;
        }
        // With WNOHANG, waitid also succeeds when nothing has ended yet; an id still 0 afterwards
        // tells that case apart.
        info.si_pid = 0;
        // Called without the lock, so that sendSignal can still end a process that another thread
        // is waiting for.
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
    // Does not wait long under the lock: the process is known to have ended, and only its status
    // is fetched.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
    m_exit = exitFromStatus(status);
    m_reaped = true;
    return m_exit;
}

// Leaves the process unreaped, so its id stays reserved and can still be signalled.
bool ChildProcess::hasExited() {
    {
        std::lock_guard lock(m_mutex);
        if (m_reaped) return true;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
        // There is no such child to wait for any more, which counts as ended.
        if (errno != EINTR) return true;
    }
    return info.si_pid != 0;
}

bool ChildProcess::waitForExitUntil(std::chrono::steady_clock::time_point deadline) {
    // This descriptor becomes readable when the process ends, so the wait needs no polling
    // interval. Where it is not available, the loop looks every 10 ms.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    // Asked before the deadline, so a process that has already ended gives true even when the time
    // is up.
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

// Reaps the process as a side effect when it has ended; after that, sendSignal returns false.
bool ChildProcess::isRunning() { return !tryReap(false).has_value(); }

ProcessExit ChildProcess::waitForExit() {
    auto e = tryReap(true);
    // An empty result stands in when no exit could be learned.
    return e.value_or(ProcessExit{});
}

// Sends the pending input, reads both outputs to their end and reaps the process. Serving all
// pipes in one loop matters: a child blocked on a full stderr pipe would otherwise never finish
// the stdout we wait for.
ProcessResult ChildProcess::readToEndAndWait(const ReadOptions& options) {
    ProcessResult result;
    using Clock = std::chrono::steady_clock;
    // One deadline for input, output and the exit together; the grace time after the limit comes
    // on top.
    const auto deadline = options.timeLimit ? std::optional(Clock::now() + *options.timeLimit) : std::nullopt;
    qsizetype inputOffset = 0;
    char buffer[65536];
    while (m_stdout >= 0 || m_stderr >= 0 || (m_stdin >= 0 && inputOffset < m_pendingInput.size())) {
        pollfd fds[3];
        int count = 0;
        // Pipes leave the poll set as they close, so the positions shift; -1 marks a pipe not
        // polled in this round.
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
            // Capped to fit poll's int; a longer limit just takes more rounds, each computing the
            // time left anew.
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
            // A child that stops reading early is no error: the rest of the input counts as sent,
            // and its output is still read.
            if (n < 0 && errno != EINTR && errno != EAGAIN) inputOffset = m_pendingInput.size();
            if (inputOffset >= m_pendingInput.size()) closeInput();
        }
        auto drain = [&](int index, int& fd, QByteArray& into, bool isStdout) {
            // A hang-up can come with data still in the pipe, so it leads to a read as well; only
            // a read that gives nothing closes the pipe.
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                QByteArray chunk(buffer, n);
                if (isStdout && options.onOutput) options.onOutput(chunk);
                // `keepOutput` matters for stdout only, so a caller that takes it in chunks need
                // not hold it twice; stderr is kept in any case.
                if (!isStdout || options.keepOutput) into.append(chunk);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                Pipe::closeFd(fd);
            }
        };
        drain(outIndex, m_stdout, result.standardOutput, true);
        drain(errIndex, m_stderr, result.standardError, false);
    }
    // Input left over after the limit or a failed poll. A pipe without pending data is not
    // touched, as its writer may still use it.
    if (m_stdin >= 0 && !m_pendingInput.isEmpty()) closeInput();
    // Output ended (or went elsewhere) before the process did: the time limit still holds.
    if (deadline && !result.timedOut && !waitForExitUntil(*deadline)) result.timedOut = true;

    if (result.timedOut) {
        // Reading stops here: a grandchild that keeps the pipe open cannot hold us.
        closeOutputs();
        // The child first gets the chance to end by itself within `killGrace`; this wait does not
        // reap it.
        sendSignal(options.limitSignal);
        waitForExitUntil(Clock::now() + options.killGrace);
        // The leader is not reaped yet, so its id still names the group: end what is left of it.
        sendSignal(SIGKILL);
    }
    // Fills only the exit part of the result; the collected output and `timedOut` stay.
    static_cast<ProcessExit&>(result) = waitForExit();
    return result;
}

ProcessResult runProcess(const ProcessSpec& spec, const ReadOptions& options) {
    auto child = ChildProcess::start(spec);
    return child->readToEndAndWait(options);
}

} // namespace pontavo
