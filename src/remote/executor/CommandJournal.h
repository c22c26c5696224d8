#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace pontavo {

// The commands this host took and has not yet seen acknowledged, in a small file of the host's
// data folder, so that a host that ended in the middle of a command knows of it at its next
// start. One line per step, each on disk before the step's effect begins (only the line that
// forgets a command is not waited for); a line cut short by a crash is ignored. Main thread only.
class CommandJournal {
public:
    struct Entry {
        QString commandID;
        QString recordName;
        QString kind; // the raw value
        // The outcome once it is known ("done" or "failed", with the failure's text); none
        // while the command is still being carried out.
        std::optional<QString> status;
        QString error;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Reads what an earlier run left; a missing or unreadable file holds nothing.
    explicit CommandJournal(QString path = defaultPath());

    // The host's data folder, "commands.journal".
    static QString defaultPath();

    // The commands taken and not acknowledged, in the order they were taken.
    const std::vector<Entry>& entries() const { return m_entries; }
    bool contains(const QString& commandID) const;

    // Each returns false when the line could not be written (the host log says why); the
    // command goes on all the same.
    bool taken(const QString& commandID, const QString& recordName, const QString& kind);
    bool finished(const QString& commandID, const QString& status, const QString& error);
    // The outcome is saved: the command is forgotten. An empty journal empties its file.
    bool acknowledged(const QString& commandID);
    // The same for the command read from that record; nothing for a record of no entry.
    bool acknowledgedRecord(const QString& recordName);

private:
    enum class Sync { no, yes };
    bool append(const QByteArray& line, Sync sync = Sync::yes);
    bool truncate(); // the file emptied in place, not synced
    bool rewrite();
    void load();

    QString m_path;
    std::vector<Entry> m_entries;
    qint64 m_size = 0;
};

} // namespace pontavo
