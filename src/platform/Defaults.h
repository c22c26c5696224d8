#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class QDataStream;

namespace pontavo {

// The user-defaults store. Values keep their type across restarts: string, data, integer,
// real, boolean, date, array and dictionary. A typed read of a value of another type reads as
// absent. Small values share one file; a large one (a table per session) has a file of its own
// in the folder beside it (`<file>.d/<key>`), so that writing a small value costs the same
// however many sessions the large ones hold. Every write replaces one file atomically under a
// file lock, after taking in what other processes wrote since (only the key written replaces
// what is on disk); a value equal to the stored one writes nothing. A damaged file keeps what
// can be read and is copied aside before the next write. Readable and writable from any thread.
class Defaults {
public:
    explicit Defaults(QString filePath);

    // The host's store: $XDG_CONFIG_HOME/CorvessaHost/defaults.
    static Defaults& shared();
    // Forgets the shared store so the next `shared()` opens the file of the current
    // environment again (tests change HOME and XDG folders between cases).
    static void resetShared();

    QString filePath() const { return m_path; }

    QVariant value(const QString& key) const; // invalid when absent
    bool contains(const QString& key) const;

    std::optional<QString> string(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;
    std::optional<qint64> integer(const QString& key) const;
    std::optional<double> real(const QString& key) const; // an integer reads as a real too
    std::optional<bool> boolean(const QString& key) const;
    std::optional<QDateTime> date(const QString& key) const;
    std::optional<QVariantList> array(const QString& key) const;
    std::optional<QStringList> stringArray(const QString& key) const; // every element a string
    std::optional<QVariantMap> dictionary(const QString& key) const;

    // The value taken as a Boolean: a boolean, a number (non-zero is true), or a string
    // "YES"/"true"/"1" style; anything else, or nothing, reads as absent.
    std::optional<bool> convertibleToBool(const QString& key) const;
    // The value taken as an integer: an integer, a real truncated toward zero (one that is not
    // finite as 0, one beyond the range clamped), a boolean as 1 or 0, a string by its leading
    // digits after white space and a sign (none as 0); anything else as 0, nothing as absent.
    std::optional<qint64> convertibleToInteger(const QString& key) const;

    // Stores a value. Accepted types: QString, QByteArray, integers, double, bool, QDateTime,
    // QVariantList/QStringList, QVariantMap. An invalid QVariant removes the key.
    void set(const QString& key, const QVariant& value);
    void remove(const QString& key);

    // Values encoded past this many bytes are kept in a file of their own.
    static constexpr qsizetype kApartSize = 4096;

private:
    // What this instance last read of a file kept apart, to see whether another process replaced it.
    struct Stamp {
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        bool operator==(const Stamp&) const = default;
    };

    void load();
    // Sets or (without a value) removes one key, in the files' current content. Lock held.
    void write(const QString& key, const std::optional<QVariant>& value);
    QVariantMap readShared();
    void refreshApart();
    QString apartPath(const QString& key) const;
    // `bytes`: the value as `value`'s own encoding.
    void writeApart(const QString& key, const QVariant& value, const QByteArray& bytes);
    // The encoding of a value kept apart, as last read or written (encoded on first need).
    QByteArray storedBytes(const QString& key);
    // Writes the shared file; large values in it (from before they were kept apart) move out first.
    void writeShared(QVariantMap& values);
    // Writes the header, then `writeValues` writes the dictionary.
    bool writeFile(const QString& path, const std::function<void(QDataStream&)>& writeValues);
    static std::optional<Stamp> stampOf(const QString& path);
    void keepDamaged(const QString& path, const QByteArray& content, qsizetype readableKeys);

    QString m_path;
    QString m_apartFolder;
    mutable std::mutex m_mutex;
    QVariantMap m_values;                  // both kinds, a key kept apart winning
    std::map<QString, QVariant> m_apart;   // the values kept apart, as last read or written
    std::map<QString, Stamp> m_apartStamps;
    std::map<QString, QByteArray> m_apartBytes; // their encodings, where known
    std::map<QString, QByteArray> m_damagedDigests; // per file: of the damaged content copied aside last
};

// True when `v` holds one of the store's integer types.
bool isIntegerVariant(const QVariant& v);

} // namespace pontavo
