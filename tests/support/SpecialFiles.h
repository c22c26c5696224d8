#pragma once

// Calls made on paths that hold a FIFO or a device instead of a regular file.

#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pontavo::test {

// Makes a FIFO at `path`; true on success.
inline bool makeFifo(const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }

// Runs `call` on a thread and tells whether it returned within two seconds while the FIFO at
// `fifo` had no writer. A call that blocks is released by opening the FIFO for writing.
inline bool returnsDespiteFifo(const QString& fifo, const std::function<void()>& call) {
    std::atomic<bool> done = false;
    std::thread worker([&] {
        call();
        done = true;
    });
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool prompt = done;
    while (!done) {
        const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worker.join();
    return prompt;
}

// Runs `call` in a forked child limited to 1 GiB and 20 seconds, so a call that reads a device
// without end fails the test instead of the machine. True when the child returned true.
inline bool trueInBoundedChild(const std::function<bool()>& call) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit memory{1ul << 30, 1ul << 30};
        ::setrlimit(RLIMIT_AS, &memory);
        ::alarm(20);
        bool ok = false;
        try {
            ok = call();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace pontavo::test
