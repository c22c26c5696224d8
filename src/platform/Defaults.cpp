/*
 * Stores typed values under string keys, in memory and on disk: small ones together in one shared
 * file, large ones in files of their own in a folder beside it. Readers look only at the merged
 * table in memory, under the mutex. A write takes a lock between processes, reads the disk again,
 * applies its one key and rebuilds the table, so it also picks up what others wrote. Values are
 * normalised to a smaller set of types first, which the strict readers and the byte comparison of
 * old and new values rely on. Damaged files yield what is readable and are copied aside.
 */
#include "platform/Defaults.h"

#include "platform/DebugLog.h"
#include "platform/Paths.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

namespace pontavo {

namespace {

constexpr quint32 kMagic = 0x50445446; // "PDTF"
constexpr quint32 kVersion = 1;

// Guards the creation and the reset of g_shared, not the values inside it; those have the
// instance's own mutex.
std::mutex g_sharedMutex;
std::unique_ptr<Defaults> g_shared;

// Deeper values count as damage: a crafted file must not exhaust the stack.
constexpr int kMaxDepth = 200;

// How long a write waits for another process's write before going ahead without the lock.
constexpr auto kLockWait = std::chrono::seconds(5);

// Types read as they are; containers of values are read by hand so that their depth is
// bounded, and anything else (types that nest values of their own, user types) is damage.
bool isPlainType(quint32 type) {
    switch (type) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QChar:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QStringList:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
    case QMetaType::QUrl:
    case QMetaType::QUuid:
        return true;
    default:
        return false;
    }
}

bool readValue(QDataStream& in, QVariant& out, int depth);

// Fills `out` entry by entry, so that a damaged file keeps the entries before the damage.
bool readMap(QDataStream& in, QVariantMap& out, int depth) {
    quint32 count = 0;
    in >> count;
    // The count comes from the file and may be far too high. Checking the status ends the loop
    // where the data ends: a count of 1000 with two whole entries keeps two and returns false.
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString key;
        QVariant value;
        in >> key;
        if (in.status() != QDataStream::Ok || !readValue(in, value, depth)) return false;
        out.insert(key, value);
    }
    return in.status() == QDataStream::Ok;
}

// One value in QVariant's own stream form: type, null flag, payload.
bool readValue(QDataStream& in, QVariant& out, int depth) {
    // Values of the file's own table are at depth 0 and each container adds one, so depth 200 is
    // still read and 201 is refused.
    if (depth > kMaxDepth) return false;
    quint32 type = 0;
    // Read only to move past it; the payload is loaded whatever the flag says.
    qint8 isNull = 0;
    in >> type >> isNull;
    if (in.status() != QDataStream::Ok) return false;
    // An invalid value has no payload, so the next entry follows directly.
    if (type == QMetaType::UnknownType) {
        out = QVariant();
        return true;
    }
    if (type == QMetaType::QVariantList) {
        quint32 count = 0;
        in >> count;
        QVariantList list;
        for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
            QVariant element;
            if (!readValue(in, element, depth + 1)) return false;
            list.push_back(std::move(element));
        }
        out = std::move(list);
        return in.status() == QDataStream::Ok;
    }
    if (type == QMetaType::QVariantMap) {
        QVariantMap map;
        // A nested map that breaks off is dropped whole. Only the outermost table keeps the
        // entries before the damage, so a key never appears with half its value.
        if (!readMap(in, map, depth + 1)) return false;
        out = std::move(map);
        return true;
    }
    if (!isPlainType(type)) return false;
    const QMetaType meta{int(type)};
    // Constructs an empty value of the type first, because load() fills existing storage.
    QVariant value(meta);
    if (!meta.load(in, value.data()) || in.status() != QDataStream::Ok) return false;
    out = std::move(value);
    return true;
}

// Missing is the normal state before the first write and causes no copy or log line; Damaged does.
enum class FileState { Missing, Whole, Damaged };

// Reads what can be read of the file into `out`.
FileState readFile(const QString& path, QVariantMap& out, QByteArray& content) {
    QFile file(path);
    // A file that exists but cannot be opened counts as damaged, with empty content.
    if (!file.open(QIODevice::ReadOnly)) return file.exists() ? FileState::Damaged : FileState::Missing;
    content = file.readAll();
    QDataStream in(content);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0, version = 0;
    in >> magic >> version;
    // A file too short for the header leaves zeros here and is refused as well, so an empty file
    // is damaged, not missing.
    if (magic != kMagic || version != kVersion) return FileState::Damaged;
    // Bytes left over after the last entry also count as damage, though all entries read so far
    // stay in `out`.
    const bool whole = readMap(in, out, 0) && in.atEnd();
    return whole ? FileState::Whole : FileState::Damaged;
}

// Other processes write the same file: an exclusive lock on a file beside it, held while one
// of them reads, merges and replaces the file.
class WriteLock {
public:
    // The lock needs a file that stays in place. The data file is replaced on each write, and a
    // lock on the replaced one would not hold back a process that opens the new one.
    explicit WriteLock(const QString& path) {
        // A symbolic link in this place is refused. Whenever opening fails, m_fd stays negative
        // and the write goes ahead unlocked.
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) return;
        const auto start = std::chrono::steady_clock::now();
        // Polls every 2 ms instead of blocking, because flock() itself has no time limit. Being
        // interrupted or finding the lock taken leads to another try; other errors end the wait.
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            if (std::chrono::steady_clock::now() - start > kLockWait) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~WriteLock() {
        if (m_fd >= 0) ::close(m_fd); // also releases the lock
    }
    // A copy would close the same descriptor a second time.
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    int m_fd = -1;
};

// Normalises what callers pass in to the store's own set of types.
QVariant normalised(const QVariant& v) {
    // Integers become qint64 and floats double, so a reader has one type to test for each kind of
    // number.
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::ULongLong:
        return QVariant::fromValue<qint64>(v.toLongLong());
    case QMetaType::Float:
        return QVariant::fromValue<double>(v.toDouble());
    // Stored as a list of variants, the form array() and stringArray() look for.
    case QMetaType::QStringList:
        return QVariant(QVariantList(v.toList()));
    case QMetaType::QVariantList: {
        QVariantList out;
        for (const auto& e : v.toList()) out.push_back(normalised(e));
        return out;
    }
    case QMetaType::QVariantMap: {
        QVariantMap out;
        const auto in = v.toMap();
        for (auto it = in.begin(); it != in.end(); ++it) out.insert(it.key(), normalised(it.value()));
        return out;
    }
    // A hash has no fixed order, while a map is sorted by key. Equal contents therefore encode to
    // equal bytes, and write() can tell that nothing changed.
    case QMetaType::QVariantHash: {
        QVariantMap out;
        const auto in = v.toHash();
        for (auto it = in.begin(); it != in.end(); ++it) out.insert(it.key(), normalised(it.value()));
        return out;
    }
    case QMetaType::QDateTime:
        // One instant has one stored form: 12:00 at two hours ahead of UTC is kept as 10:00 UTC.
        return QVariant(v.toDateTime().toUTC());
    default:
        return v;
    }
}


// Keys of this form may have a file of their own, named after them; any other key stays in
// the shared file.
bool canBeApart(const QString& key) {
    // Without slashes a key cannot lead out of the folder, and without dots it cannot be mistaken
    // for a damaged copy. The length limit keeps it usable as a file name.
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
    return form.match(key).hasMatch();
}

// A value in the files' own form: its size decides where it is kept, and two values are the
// same only when their forms are (a number 1 and a real 1.0 are not).
QByteArray encoded(const QVariant& value) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << value;
    return bytes;
}

} // namespace

// Tells whether a file was replaced without reading it. The time is in nanoseconds: 5 s and 7 ns
// give 5000000007. None when the file cannot be examined.
std::optional<Defaults::Stamp> Defaults::stampOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return Stamp{quint64(st.st_ino), qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// One type is enough, because normalised() has turned the other integer types into this one before
// they are stored.
bool isIntegerVariant(const QVariant& v) { return v.typeId() == QMetaType::LongLong; }

// The folder's name is derived from m_path, so m_path has to be declared before m_apartFolder in
// the class.
Defaults::Defaults(QString filePath) : m_path(std::move(filePath)), m_apartFolder(m_path + QStringLiteral(".d")) {
    load();
}

Defaults& Defaults::shared() {
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared) g_shared = std::make_unique<Defaults>(paths::appConfig() + QStringLiteral("/defaults"));
    return *g_shared;
}

// References obtained from shared() before this must not be used afterwards; the next call of
// shared() loads a new instance from disk.
void Defaults::resetShared() {
    std::lock_guard lock(g_sharedMutex);
    g_shared.reset();
}

void Defaults::load() {
    std::lock_guard lock(m_mutex);
    // The shared file is read before the separate ones, without the lock between processes. A
    // writer moving a key out creates its own file first and then drops it from the shared one, so
    // in this order the key is seen at least once. The other way round it could be missed in both.
    QVariantMap values = readShared();
    refreshApart();
    // Overwrites a value of the same key from the shared file, which is the older one.
    for (const auto& [key, value] : m_apart) values.insert(key, value);
    m_values = std::move(values);
}

QVariantMap Defaults::readShared() {
    QVariantMap values;
    QByteArray content;
    if (readFile(m_path, values, content) == FileState::Damaged) keepDamaged(m_path, content, values.size());
    return values;
}

// Reads again only the files kept apart that another writer replaced since this instance looked.
void Defaults::refreshApart() {
    // Built anew rather than updated, so that keys whose files are gone drop out.
    std::map<QString, QVariant> apart;
    std::map<QString, Stamp> stamps;
    std::map<QString, QByteArray> bytes;
    const QStringList names = QDir(m_apartFolder).entryList(QDir::Files | QDir::Hidden);
    for (const QString& key : names) {
        if (!canBeApart(key)) continue; // damaged copies and unfinished writes
        const QString path = apartPath(key);
        // Taken before reading: if the file is replaced in between, the old stamp no longer
        // matches next time and the file is read again.
        const std::optional<Stamp> stamp = stampOf(path);
        if (!stamp) continue;
        stamps.emplace(key, *stamp);
        if (const auto known = m_apartStamps.find(key); known != m_apartStamps.end() && known->second == *stamp) {
            // A stamp can be known without a value, when the file did not yield its key. It is
            // then not read again until it changes.
            if (const auto value = m_apart.find(key); value != m_apart.end()) apart.emplace(key, value->second);
            if (const auto encoding = m_apartBytes.find(key); encoding != m_apartBytes.end()) bytes.emplace(key, encoding->second);
            continue;
        }
        QVariantMap values;
        QByteArray content;
        if (readFile(path, values, content) == FileState::Damaged) keepDamaged(path, content, values.size());
        // Only the entry named like the file counts; others in it are ignored. Its encoding is
        // left to storedBytes(), which makes it when first needed.
        if (const auto value = values.constFind(key); value != values.cend()) apart.emplace(key, *value);
    }
    m_apart = std::move(apart);
    m_apartStamps = std::move(stamps);
    m_apartBytes = std::move(bytes);
}

QString Defaults::apartPath(const QString& key) const { return m_apartFolder + u'/' + key; }

// A damaged file keeps what could be read; the file itself is copied aside before anything
// writes anew, once per damaged content.
void Defaults::keepDamaged(const QString& path, const QByteArray& content, qsizetype readableKeys) {
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256);
    // The first visit creates an empty entry, which never equals a digest. The digest is noted
    // before copying, so a failed copy is not tried again for the same content.
    QByteArray& last = m_damagedDigests[path];
    if (digest == last) return;
    last = digest;
    const QString base = path + QStringLiteral(".damaged-") +
                         QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString copy = base;
    // The time has whole seconds, so two copies may want the same name. The second gets "-2" at
    // its end, the third "-3".
    for (int n = 2; QFileInfo::exists(copy); ++n) copy = base + u'-' + QString::number(n);
    const bool copied = QFile::copy(path, copy);
    if (copied) QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    hostLog(QStringLiteral("defaults"), [&] {
        return QStringLiteral("defaults file %1 is damaged: %2 readable keys kept, %3")
            .arg(path, QString::number(readableKeys),
                 copied ? QStringLiteral("the file kept as ") + copy : QStringLiteral("no copy could be made"));
    });
}

// Sets the key, or removes it for none. The caller holds m_mutex, so readers of this instance wait
// too while the lock between processes is being obtained. The value must be normalised already.
void Defaults::write(const QString& key, const std::optional<QVariant>& value) {
    // The folder has to exist before the lock file can be created in it.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    WriteLock lock(m_path + QStringLiteral(".lock"));
    // Only this key replaces what is on disk: other processes' keys written since stay.
    QVariantMap shared = readShared();
    refreshApart();
    // Judged by the stamp, not the value: a file whose content could not be read is still there
    // and has to be replaced or removed.
    const bool isApart = m_apartStamps.contains(key);
    // A large table is encoded once: its size, the comparison and the file all use these bytes.
    const QByteArray bytes = value && canBeApart(key) ? encoded(*value) : QByteArray();
    // A key with a file of its own keeps it even when its value shrinks, so a value near the limit
    // does not move back and forth.
    if (value && canBeApart(key) && (isApart || bytes.size() > kApartSize)) {
        // Without a readable old value there is nothing to compare, and the file is written in any
        // case.
        if (!m_apart.contains(key) || storedBytes(key) != bytes) writeApart(key, *value, bytes);
        // Kept in the shared file before it grew: the file of its own wins from now on.
        if (shared.remove(key) > 0) writeShared(shared);
    } else if (value) {
        const auto stored = shared.constFind(key);
        if (stored == shared.cend() || encoded(*stored) != encoded(*value)) {
            shared.insert(key, *value);
            writeShared(shared);
        }
    } else {
        if (shared.remove(key) > 0) writeShared(shared);
        // The maps forget the key only once its file is gone. If removal fails, the merge below
        // keeps showing the value that is still on disk.
        if (isApart && QFile::remove(apartPath(key))) {
            m_apart.erase(key);
            m_apartStamps.erase(key);
            m_apartBytes.erase(key);
        }
    }
    // Also puts back the large values that writeShared() has just moved out of `shared`; without
    // this they would be on disk but missing in memory.
    for (const auto& [apartKey, apartValue] : m_apart) shared.insert(apartKey, apartValue);
    m_values = std::move(shared);
}

void Defaults::writeApart(const QString& key, const QVariant& value, const QByteArray& bytes) {
    if (!QFileInfo::exists(m_apartFolder)) {
        QDir().mkpath(m_apartFolder);
        // The execute bit is what lets the owner reach the files inside the folder.
        QFile::setPermissions(m_apartFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The bytes of a dictionary of this one key, its value taken as encoded already.
    const bool written = writeFile(apartPath(key), [&](QDataStream& out) {
        // A count of 1, the key and the encoded value are what streaming a map of one entry would
        // write, so readFile() needs no second format. The bytes go in raw, because streaming the
        // array would put its length in front.
        out << quint32(1) << key;
        out.writeRawData(bytes.constData(), int(bytes.size()));
    });
    // The maps then go on describing the file that is still on disk.
    if (!written) return;
    m_apart.insert_or_assign(key, value);
    m_apartBytes.insert_or_assign(key, bytes);
    // With the new stamp noted, the next refreshApart() recognises the file as this instance's own
    // and does not read it back.
    if (const std::optional<Stamp> stamp = stampOf(apartPath(key))) m_apartStamps.insert_or_assign(key, *stamp);
}

// The key must be in m_apart, or at() throws; write() checks that first. The encoding is kept, so
// later comparisons of the same value cost no new one.
QByteArray Defaults::storedBytes(const QString& key) {
    const auto known = m_apartBytes.find(key);
    if (known != m_apartBytes.end()) return known->second;
    return m_apartBytes.emplace(key, encoded(m_apart.at(key))).first->second;
}

void Defaults::writeShared(QVariantMap& values) {
    // erase() already returns the next entry, so the loop advances only when nothing was removed.
    for (auto it = values.begin(); it != values.end();) {
        const QByteArray bytes = canBeApart(it.key()) ? encoded(it.value()) : QByteArray();
        const bool large = bytes.size() > kApartSize;
        // A file of its own that is there already holds the newer value.
        if (large && !m_apartStamps.contains(it.key())) writeApart(it.key(), it.value(), bytes);
        // Asks for the file again rather than assuming it was written. If writeApart() failed, the
        // value stays in the shared file and is not lost.
        if (large && m_apartStamps.contains(it.key())) it = values.erase(it);
        else ++it;
    }
    writeFile(m_path, [&](QDataStream& out) { out << values; });
}

bool Defaults::writeFile(const QString& path, const std::function<void(QDataStream&)>& writeValues) {
    // Writes to a temporary file that commit() puts in place of the old one. Other processes see
    // the old content or the new, and a write that fails before that leaves the old file as it
    // was.
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly);
    if (written) {
        // Set before any value is written, so that no content is ever in the file with wider
        // permissions.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QDataStream out(&file);
        out.setVersion(QDataStream::Qt_6_4);
        out << kMagic << kVersion;
        writeValues(out);
        written = out.status() == QDataStream::Ok && file.commit();
    }
    if (!written) {
        hostLog(QStringLiteral("defaults"),
                [&] { return QStringLiteral("writing %1 failed: %2").arg(path, file.errorString()); });
    }
    return written;
}

// A missing key gives an invalid variant, which fails the type checks of the readers below; they
// need no test of their own for it.
QVariant Defaults::value(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_values.value(key);
}

bool Defaults::contains(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

// Like its neighbours, converts nothing: a stored number 5 gives none here, not "5".
std::optional<QString> Defaults::string(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString();
}

std::optional<QByteArray> Defaults::data(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() != QMetaType::QByteArray) return std::nullopt;
    return v.toByteArray();
}

std::optional<qint64> Defaults::integer(const QString& key) const {
    const auto v = value(key);
    if (!isIntegerVariant(v)) return std::nullopt;
    return v.toLongLong();
}

// The one strict reader that accepts a second type, so a 3 stored as an integer is read as 3.0.
std::optional<double> Defaults::real(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() == QMetaType::Double || isIntegerVariant(v)) return v.toDouble();
    return std::nullopt;
}

std::optional<bool> Defaults::boolean(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() != QMetaType::Bool) return std::nullopt;
    return v.toBool();
}

std::optional<QDateTime> Defaults::date(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() != QMetaType::QDateTime) return std::nullopt;
    return v.toDateTime();
}

std::optional<QVariantList> Defaults::array(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() != QMetaType::QVariantList) return std::nullopt;
    return v.toList();
}

std::optional<QStringList> Defaults::stringArray(const QString& key) const {
    const auto list = array(key);
    if (!list) return std::nullopt;
    QStringList out;
    for (const auto& e : *list) {
        // One element of another type makes the whole result none, while an empty list gives an
        // empty list.
        if (e.typeId() != QMetaType::QString) return std::nullopt;
        out.push_back(e.toString());
    }
    return out;
}

std::optional<QVariantMap> Defaults::dictionary(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return v.toMap();
}

// The lenient counterpart of boolean(): numbers count as true unless zero, and a few words are
// understood.
std::optional<bool> Defaults::convertibleToBool(const QString& key) const {
    const auto v = value(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
        return v.toLongLong() != 0;
    case QMetaType::Double:
        return v.toDouble() != 0.0;
    case QMetaType::QString: {
        // " YES " is true and "off" gives none. So does the text "2", although the number 2 is
        // true.
        const QString s = v.toString().trimmed().toLower();
        if (s == u"yes" || s == u"true" || s == u"1") return true;
        if (s == u"no" || s == u"false" || s == u"0") return false;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

namespace {

// Reads an integer from the start of a text and ignores the rest: " -12abc" gives -12, while "abc"
// and an empty text give 0.
qint64 leadingInteger(const QString& s) {
    qsizetype i = 0;
    while (i < s.size() && s[i].isSpace()) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    qint64 value = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
        // Tested before multiplying, because signed overflow is undefined. The largest value let
        // through is 922337203685477579, which with a 9 becomes 9223372036854775799 and still
        // fits; above it, a further digit clamps the result.
        if (value > (std::numeric_limits<qint64>::max() - 9) / 10) {
            return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
        }
        value = value * 10 + (s[i].unicode() - u'0');
    }
    return negative ? -value : value;
}

qint64 truncatedInteger(double d) {
    // Infinities give 0 like NaN; only finite values are clamped.
    if (!std::isfinite(d)) return 0;
    // 2^63 is exact as a double; everything at or beyond it clamps.
    constexpr double limit = 9223372036854775808.0;
    // Both limits are tested before the cast, which is undefined for values out of range. Within
    // them the fraction is dropped towards zero, so -2.9 gives -2.
    if (d >= limit) return std::numeric_limits<qint64>::max();
    if (d <= -limit) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(std::trunc(d));
}

} // namespace

// Gives none only when there is no value. A stored one of a type without a sensible number, such
// as a list or a date, gives 0.
std::optional<qint64> Defaults::convertibleToInteger(const QString& key) const {
    const auto v = value(key);
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        return std::nullopt;
    case QMetaType::LongLong:
        return v.toLongLong();
    case QMetaType::Double:
        return truncatedInteger(v.toDouble());
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    case QMetaType::QString:
        return leadingInteger(v.toString());
    default:
        return 0;
    }
}

void Defaults::set(const QString& key, const QVariant& value) {
    // Handled before m_mutex is taken, because remove() takes it itself.
    if (!value.isValid()) {
        remove(key);
        return;
    }
    std::lock_guard lock(m_mutex);
    write(key, normalised(value));
}

void Defaults::remove(const QString& key) {
    std::lock_guard lock(m_mutex);
    write(key, std::nullopt);
}

} // namespace pontavo
