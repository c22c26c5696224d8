#pragma once

#include <QString>

#include <functional>
#include <mutex>
#include <optional>

namespace pontavo {

// The host's one diagnostic log: one timestamped line per call, appended to one file with a
// single rotated copy. Off until the application entry enables it.
class DebugLog {
public:
    static DebugLog& shared();

    // Turns the log on and sets its file; creates the file's folder.
    void enable(std::optional<QString> file);

    // The message is built only while the log is on.
    template<typename MessageFn>
        requires std::invocable<MessageFn&>
    void log(const QString& category, MessageFn&& message) {
        {
            std::lock_guard lock(m_lock);
            if (!m_enabled) return;
        }
        const QString stamp = timestamp();
        writeLine(stamp, category, QString(message()));
    }
    void log(const QString& category, const QString& message) {
        log(category, [&] { return message; });
    }
    // The same, telling whether the log was on.
    bool logIfEnabled(const QString& category, const QString& message);

    // Size above which the next line first moves the file to its ".1" copy.
    static constexpr qint64 kRotateAbove = 1'000'000;

    // The host log's file in the application-support folder.
    static QString defaultFile();

    // For tests: back to off with no file.
    void resetForTesting();

private:
    DebugLog() = default;
    static QString timestamp();
    void writeLine(const QString& stamp, const QString& category, const QString& message);
    void writeToFile(const QByteArray& bytes); // lock held

    std::mutex m_lock;
    bool m_enabled = false;
    std::optional<QString> m_file;
};

// Shorthand: hostLog("agent", [&]{ return ...; }).
template<typename MessageFn>
void hostLog(const QString& category, MessageFn&& message) {
    DebugLog::shared().log(category, std::forward<MessageFn>(message));
}

} // namespace pontavo
