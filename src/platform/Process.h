#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace pontavo {

struct ProcessSpec {
    enum class Input { Null, Data, Pipe };
    enum class Output { Pipe, Null, IntoStdout }; // IntoStdout: standard error shares the output pipe

    QString program; // a path, or a bare name looked up on the host's PATH
    QStringList arguments;
    QString workingDirectory; // empty: the host's
    bool clearEnvironment = false; // start from an empty environment instead of the host's
    std::vector<std::pair<QString, std::optional<QString>>> environment; // set (value) or unset (nullopt)
    Input input = Input::Null;
    QByteArray inputData; // for Input::Data
    Output standardOutput = Output::Pipe;
    Output standardError = Output::Pipe;
    bool ownProcessGroup = true; // so a signal reaches the tool's own children too
    // The child gets SIGTERM when the host ends, also when the host is killed.
    bool endsWithHost = false;
};

struct ProcessExit {
    bool crashed = false; // ended by a signal
    int exitCode = 0;     // valid when not crashed
    int signal = 0;       // valid when crashed
    bool ok() const { return !crashed && exitCode == 0; }
};

struct ProcessResult : ProcessExit {
    QByteArray standardOutput;
    QByteArray standardError;
    bool timedOut = false;
    // Decoded as UTF-8, invalid sequences replaced.
    QString outputText() const { return QString::fromUtf8(standardOutput); }
    QString errorText() const { return QString::fromUtf8(standardError); }
};

// The process could not be started.
class ProcessLaunchError : public Error {
public:
    ProcessLaunchError(QString program, int error);
    int errorNumber() const { return m_errno; }

private:
    int m_errno;
};

struct ReadOptions {
    // After this long the process (its group) gets `limitSignal`, reading stops, and after
    // `killGrace` it gets SIGKILL.
    std::optional<std::chrono::milliseconds> timeLimit;
    int limitSignal = 15; // SIGTERM
    std::chrono::milliseconds killGrace{2000};
    // Called on the reading thread with each chunk of standard output as it arrives; the bytes
    // are kept in the result as well unless `keepOutput` is false.
    std::function<void(const QByteArray&)> onOutput;
    bool keepOutput = true;
};

// One child process. Its pipes are close-on-exec in the host, so no other child inherits them.
class ChildProcess {
public:
    static std::unique_ptr<ChildProcess> start(const ProcessSpec& spec); // throws ProcessLaunchError
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    int stdinFd() const { return m_stdin; }
    int stdoutFd() const { return m_stdout; }
    int stderrFd() const { return m_stderr; }

    // Writes all bytes to standard input (blocking). False when the child's input is closed.
    bool writeInput(const QByteArray& bytes);
    void closeInput();

    // Sends `sig` to the child's group (or the child alone without a group of its own).
    // Safe from any thread; does nothing once the child has been reaped.
    bool sendSignal(int sig);
    bool isRunning();

    // Reads standard output and error to their end and waits for the exit. Blocking: run it
    // on a background thread.
    ProcessResult readToEndAndWait(const ReadOptions& options = {});

    // Blocks until the child exits and reaps it.
    ProcessExit waitForExit();

private:
    ChildProcess() = default;
    std::optional<ProcessExit> tryReap(bool block);
    bool hasExited(); // without reaping
    bool waitForExitUntil(std::chrono::steady_clock::time_point deadline); // without reaping; false at the deadline
    void closeOutputs();

    pid_t m_pid = -1;
    bool m_ownGroup = true;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    QByteArray m_pendingInput;
    std::mutex m_mutex; // guards reaping against signals from other threads
    bool m_reaped = false;
    ProcessExit m_exit;
};

// Starts, reads to the end and waits. Blocking: run it on a background thread.
ProcessResult runProcess(const ProcessSpec& spec, const ReadOptions& options = {});

} // namespace pontavo
