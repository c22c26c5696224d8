/*
 * Keeps the list of open commands in memory and mirrors its changes as JSON lines in a file. The
 * constructor replays that file, and taken, finished and acknowledged then change the list and the
 * file together. Lines are appended, so the file grows until it is emptied, when no command is
 * open, or written anew past a size limit. m_size follows the file's length and decides both, so
 * whatever writes the file must keep it current.
 */
#include "remote/executor/CommandJournal.h"

#include "platform/DebugLog.h"
#include "platform/Paths.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace pontavo {

namespace {

// Above this the file is written anew with only the open commands.
constexpr qint64 kRewriteSize = 64 * 1024;

const QString kStep = QStringLiteral("step");
const QString kID = QStringLiteral("id");

// Compact JSON escapes line breaks inside strings, so an error text of several lines still takes
// one line here, and load can split at '\n'.
QByteArray lineOf(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n'; }

QByteArray takenLine(const CommandJournal::Entry& entry) {
    return lineOf({{kStep, QStringLiteral("taken")},
                   {kID, entry.commandID},
                   {QStringLiteral("record"), entry.recordName},
                   {QStringLiteral("kind"), entry.kind}});
}

QByteArray finishedLine(const QString& commandID, const QString& status, const QString& error) {
    return lineOf({{kStep, QStringLiteral("finished")},
                   {kID, commandID},
                   {QStringLiteral("status"), status},
                   {QStringLiteral("error"), error}});
}

void logFault(const QString& path, int error) {
    hostLog(QStringLiteral("command"), [&] {
        return QStringLiteral("Befehlsjournal nicht geschrieben: ") + path + QStringLiteral(": ") +
               QString::fromLocal8Bit(std::strerror(error));
    });
}

} // namespace

CommandJournal::CommandJournal(QString path) : m_path(std::move(path)) { load(); }

QString CommandJournal::defaultPath() { return paths::appSupport() + QStringLiteral("/commands.journal"); }

bool CommandJournal::contains(const QString& commandID) const {
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.commandID == commandID; });
}

// Replays the steps in file order: taken A, taken B, finished A, acknowledged A leaves only B,
// without an outcome.
void CommandJournal::load() {
    const FileDescriptor fd = openPrivateFile(m_path, O_RDONLY);
    if (!fd.isOpen()) return;
    QFile file;
    // The descriptor object closes the handle itself; without DontCloseHandle it would be closed
    // twice.
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return;
    const QByteArray bytes = file.readAll();
    // Counts the whole file, including lines of commands long forgotten, because the limit for
    // rewriting is about the file and not the open entries.
    m_size = bytes.size();
    for (const QByteArray& line : bytes.split('\n')) {
        // A line that does not parse gives an empty object, so its id is empty and the line is
        // skipped below.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        const QString step = object.value(kStep).toString();
        const QString id = object.value(kID).toString();
        if (id.isEmpty()) continue; // a line cut short, or none at all
        const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.commandID == id; });
        // A second "taken" for the same id is ignored and the first keeps its place. The other two
        // steps have no effect without an entry.
        if (step == u"taken" && it == m_entries.end()) {
            m_entries.push_back(Entry{.commandID = id,
                                      .recordName = object.value(QStringLiteral("record")).toString(),
                                      .kind = object.value(QStringLiteral("kind")).toString()});
        } else if (step == u"finished" && it != m_entries.end()) {
            it->status = object.value(QStringLiteral("status")).toString();
            it->error = object.value(QStringLiteral("error")).toString();
        } else if (step == u"acknowledged" && it != m_entries.end()) {
            m_entries.erase(it);
        }
    }
    // A line cut short would swallow the next one appended to it.
    if (!bytes.isEmpty() && !bytes.endsWith('\n')) rewrite();
}

// A command already in the list counts as success and adds no second line. The entry stays in
// memory even when the write fails, so the later steps of this run still find it.
bool CommandJournal::taken(const QString& commandID, const QString& recordName, const QString& kind) {
    if (contains(commandID)) return true;
    Entry entry{.commandID = commandID, .recordName = recordName, .kind = kind};
    // Built before the entry is moved into the list.
    const QByteArray line = takenLine(entry);
    m_entries.push_back(std::move(entry));
    return append(line);
}

// An id without an entry is no error: there is nothing to record, so the answer is true.
bool CommandJournal::finished(const QString& commandID, const QString& status, const QString& error) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.commandID == commandID; });
    if (it == m_entries.end()) return true;
    it->status = status;
    it->error = error;
    return append(finishedLine(commandID, status, error));
}

bool CommandJournal::acknowledged(const QString& commandID) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.commandID == commandID; });
    if (it == m_entries.end()) return true;
    // Removed before the choice below, so that a rewrite already leaves this command out and the
    // last open command leads to emptying the file.
    m_entries.erase(it);
    // Not synced: should the line or the emptying be lost in a crash, the next run saves the
    // same outcome once more, which changes nothing. The command path so waits for two syncs,
    // not four.
    if (m_entries.empty()) return truncate();
    if (m_size > kRewriteSize) return rewrite();
    return append(lineOf({{kStep, QStringLiteral("acknowledged")}, {kID, commandID}}), Sync::no);
}

bool CommandJournal::acknowledgedRecord(const QString& recordName) {
    const auto it =
        std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.recordName == recordName; });
    return it == m_entries.end() || acknowledged(it->commandID);
}

// Opens the file anew for each line and adds to its end. The size grows only after the write, and
// the sync if one was asked for, succeeded.
bool CommandJournal::append(const QByteArray& line, Sync sync) {
    QDir().mkpath(QFileInfo(m_path).path());
    const FileDescriptor fd = openPrivateFile(m_path, O_WRONLY | O_APPEND);
    // On disk before the command's effect begins.
    if (!fd.isOpen() || !writeAll(fd.get(), line) || (sync == Sync::yes && ::fdatasync(fd.get()) != 0)) {
        logFault(m_path, errno);
        return false;
    }
    m_size += line.size();
    return true;
}

bool CommandJournal::truncate() {
    // Saves opening the file when it holds nothing.
    if (m_size == 0) return true;
    const FileDescriptor fd = openPrivateFile(m_path, O_WRONLY);
    if (!fd.isOpen() || ::ftruncate(fd.get(), 0) != 0) {
        logFault(m_path, errno);
        return false;
    }
    m_size = 0;
    return true;
}

// The open commands into a new file that then takes the old one's place, so a crash leaves
// either the old lines or the new ones.
bool CommandJournal::rewrite() {
    QByteArray bytes;
    // Writes one or two lines per entry, depending on whether its outcome is known. Reading them
    // back gives the same entries in the same order.
    for (const Entry& entry : m_entries) {
        bytes += takenLine(entry);
        if (entry.status) bytes += finishedLine(entry.commandID, *entry.status, entry.error);
    }
    const QString fresh = m_path + QStringLiteral(".new");
    // An earlier run may have left this file behind if it ended before the rename.
    QFile::remove(fresh);
    QDir().mkpath(QFileInfo(m_path).path());
    const FileDescriptor fd = openPrivateFile(fresh, O_WRONLY | O_TRUNC);
    // The order matters: the new content is synced before the rename, as otherwise a crash could
    // leave the journal's name on a file whose data never reached the disk. A failed step leaves
    // the old journal in place.
    if (!fd.isOpen() || !writeAll(fd.get(), bytes) || ::fdatasync(fd.get()) != 0 ||
        std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(m_path).constData()) != 0) {
        logFault(m_path, errno);
        return false;
    }
    // Set only after the rename. When a step fails, the old size stands, so the next
    // acknowledgement above the limit tries the rewrite again.
    m_size = bytes.size();
    return true;
}

} // namespace pontavo
