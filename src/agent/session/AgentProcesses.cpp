/*
 * Keeps a table of the running agents under one mutex and mirrors it to a JSON file after each
 * change, so that a later run can find processes left behind. An entry pairs the process id with
 * its start ticks, which together identify one process even after the id is reused. Clearing up
 * after earlier runs reads that file and must come before the first agent is registered, because
 * registering rewrites the file with this run's entries alone. Shutdown works through the stored
 * handles instead.
 */
#include "agent/session/AgentProcesses.h"

#include "platform/DebugLog.h"
#include "platform/Paths.h"
#include "platform/PrivateFiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace pontavo {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const QString kAgent = QStringLiteral("agent");

// This run, among the runs the file has seen.
const QString& runID() {
    static const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return id;
}

// The process's start time in clock ticks since boot, with which a reused process id is told
// apart; 0 when the process is gone or has ended and waits to be reaped.
qint64 startTicks(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = stat.readAll();
    // The name in parentheses may hold blanks; the fields after it are plain.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) return 0;
    // Skipping the parenthesis and the blank makes index 0 the state, field 3 of the line, so
    // index 19 is field 22 and at least 20 entries are needed.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return 0;
    return fields[19].toLongLong(); // field 22 of the whole line
}

// A changed value counts as gone: 0 for an ended or unreaped process, another number for a reused
// id. `ticks` must therefore not be 0.
bool waitUntilGone(pid_t pid, qint64 ticks, std::chrono::milliseconds grace) {
    const auto deadline = SteadyClock::now() + grace;
    while (startTicks(pid) == ticks) {
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The condition is tested before the deadline, so even a grace of zero checks it once.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds grace) {
    const auto deadline = SteadyClock::now() + grace;
    while (!done()) {
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

} // namespace

AgentProcesses& AgentProcesses::shared() {
    static AgentProcesses* processes = new AgentProcesses; // used by threads until the process ends
    return *processes;
}

QString AgentProcesses::file() { return paths::appSupport() + QStringLiteral("/agents.json"); }

void AgentProcesses::started(pid_t pid, const QString& sessionID, Handle handle) {
    std::lock_guard lock(m_mutex);
    m_running[pid] = Running{sessionID, startTicks(pid), std::move(handle)};
    store();
}

void AgentProcesses::ended(pid_t pid) {
    std::lock_guard lock(m_mutex);
    // An unknown id leaves the file untouched.
    if (m_running.erase(pid) > 0) store();
}

std::size_t AgentProcesses::runningCount() const {
    std::lock_guard lock(m_mutex);
    return m_running.size();
}

// Rewritten whole and put in place by a rename, so a reader sees the old list or the new one.
void AgentProcesses::store() const {
    QJsonArray list;
    for (const auto& [pid, running] : m_running) {
        list.append(QJsonObject{{QStringLiteral("pid"), qint64(pid)},
                                {QStringLiteral("start"), QString::number(running.startTicks)},
                                {QStringLiteral("session"), running.sessionID},
                                {QStringLiteral("run"), runID()}});
    }
    const QString path = file();
    const QString fresh = path + QStringLiteral(".new");
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(fresh);
    const FileDescriptor fd = openPrivateFile(fresh, O_WRONLY | O_TRUNC);
    const QByteArray bytes = QJsonDocument(list).toJson(QJsonDocument::Compact);
    // The rename is reached only after a complete write; on failure the previous list stays in
    // place and the caller is not told.
    if (!fd.isOpen() || !writeAll(fd.get(), bytes) ||
        std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()) != 0) {
        hostLog(kAgent, [&] { return QStringLiteral("Agentenliste nicht geschrieben: ") + path; });
    }
}

void AgentProcesses::endEarlierRuns() {
    // Concurrent callers block here until the first is through. A list that cannot be opened also
    // counts as done for this run.
    std::call_once(m_earlierRunsEnded, [this] {
        QFile list(file());
        if (!list.open(QIODevice::ReadOnly)) return;
        const QJsonArray entries = QJsonDocument::fromJson(list.readAll()).array();
        for (const QJsonValue& value : entries) {
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("run")).toString() == runID()) continue;
            // A missing id reads as 0. Values up to 1 are refused below because kill(-1) would
            // reach every process the host may signal, and kill(0) the host's own group.
            const auto pid = pid_t(entry.value(QStringLiteral("pid")).toInteger());
            const qint64 ticks = entry.value(QStringLiteral("start")).toString().toLongLong();
            // Only the very process that was started: its id may belong to another one by now.
            if (pid <= 1 || ticks == 0 || startTicks(pid) != ticks) continue;
            const QString session = entry.value(QStringLiteral("session")).toString();
            hostLog(kAgent, [&] {
                return QStringLiteral("Agent eines früheren Laufs läuft noch (PID %1, Sitzung %2): wird beendet")
                    .arg(pid)
                    .arg(session);
            });
            ::kill(-pid, SIGTERM);
            // The signals go to the whole group, but the wait watches its leader only. Agents are
            // handled one after another, each taking up to 4 s.
            if (!waitUntilGone(pid, ticks, 2s)) {
                ::kill(-pid, SIGKILL);
                waitUntilGone(pid, ticks, 2s);
            }
        }
        // Writing the table of this run drops the earlier entries from the file. The lock is not
        // held during the waits above.
        std::lock_guard lock(m_mutex);
        store();
    });
}

void AgentProcesses::endAll(std::chrono::milliseconds grace) {
    std::vector<Handle> handles;
    {
        // The handles are copied so that ended(), which needs the same mutex, can run while this
        // function waits.
        std::lock_guard lock(m_mutex);
        for (const auto& [pid, running] : m_running) handles.push_back(running.handle);
    }
    if (handles.empty()) return;
    hostLog(kAgent, [&] { return QStringLiteral("Ende des Hosts: %1 Agenten werden beendet").arg(handles.size()); });
    const auto allEnded = [&handles] {
        for (const Handle& h : handles)
            if (!h.hasEnded()) return false;
        return true;
    };
    // Each stage gets the full grace, so the default of 1500 ms allows up to 4.5 s; agents that
    // have ended are skipped in later stages.
    for (int signal : {SIGINT, SIGTERM, SIGKILL}) {
        for (const Handle& h : handles)
            if (!h.hasEnded()) h.signal(signal);
        if (waitUntil(allEnded, grace)) return;
    }
}

} // namespace pontavo
