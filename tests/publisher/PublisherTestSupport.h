#pragma once

#include "cloud/settings/HostIdentity.h"
#include "cloud/settings/SessionSettings.h"
#include "cloud/store/CloudStore.h"
#include "platform/Bus.h"
#include "platform/DebugLog.h"
#include "platform/async/Clock.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "platform/clouddb/RequestRules.h"
#include "publisher/CloudPublisher.h"
#include "support/Async.h"
#include "support/ForwardingDatabase.h"
#include "support/Hermetic.h"
#include "support/HostLogLines.h"
#include "support/TranscriptFixture.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include "cloud/records/RecordZone.h"
#include "cloud/records/ZRMessage.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

namespace pontavo::test {

// The real local database, with a record of every modify request (what it was asked to save
// and delete, failed requests included).
class RecordingDatabase : public ForwardingDatabase {
public:
    struct Request {
        std::vector<clouddb::Record> saved;
        std::vector<clouddb::RecordID> deleted;
    };

    explicit RecordingDatabase(std::shared_ptr<clouddb::LocalCloudDatabase> real)
        : ForwardingDatabase(real), m_real(std::move(real)) {}

    clouddb::LocalCloudDatabase& real() { return *m_real; }

    clouddb::ModifyResult modifyRecords(const std::vector<clouddb::Record>& toSave,
                                        const std::vector<clouddb::RecordID>& toDelete, clouddb::SavePolicy policy,
                                        bool atomic) override {
        QString refused;
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back({toSave, toDelete});
            if (std::any_of(toSave.begin(), toSave.end(), [&](const clouddb::Record& r) { return r.recordType() == m_slowType; }))
                delay = m_slowness;
            const bool messages = std::any_of(toSave.begin(), toSave.end(), [](const clouddb::Record& r) {
                return r.recordType() == QStringLiteral("ZRMessage");
            });
            if (messages && std::exchange(m_failMessageSave, false))
                throw clouddb::CloudError::make(clouddb::CloudErrorCode::ServiceUnavailable, QStringLiteral("refused"));
            refused = m_refusedName;
        }
        std::this_thread::sleep_for(delay);
        const auto isRefused = [&](const clouddb::Record& r) { return r.recordID().recordName == refused; };
        if (refused.isEmpty() || std::none_of(toSave.begin(), toSave.end(), isRefused))
            return ForwardingDatabase::modifyRecords(toSave, toDelete, policy, atomic);
        return refusing(toSave, toDelete, policy, atomic, isRefused);
    }
    // Requests that save a record of this type take `delay` longer, as over a slow network.
    void slowDownSavesOf(const QString& recordType, std::chrono::milliseconds delay) {
        std::lock_guard lock(m_mutex);
        m_slowType = recordType;
        m_slowness = delay;
    }
    // Saves of the record of this name fail on their own (empty: none), as a database refuses
    // one record; an atomic request then fails whole.
    void refuseSavesOf(const QString& recordName) {
        std::lock_guard lock(m_mutex);
        m_refusedName = recordName;
    }
    // The next request that saves message records fails, whatever other requests come first.
    void failNextMessageSave() {
        std::lock_guard lock(m_mutex);
        m_failMessageSave = true;
    }
    std::vector<clouddb::RecordID> recordIDsWithPrefixes(const clouddb::ZoneID& zone, const QStringList& prefixes) override {
        {
            std::lock_guard lock(m_mutex);
            ++m_lookups;
            if (std::exchange(m_failLookup, false))
                throw clouddb::CloudError::make(clouddb::CloudErrorCode::NetworkFailure, QStringLiteral("offline"));
        }
        return ForwardingDatabase::recordIDsWithPrefixes(zone, prefixes);
    }
    // The next lookup by name fails.
    void failNextLookup() {
        std::lock_guard lock(m_mutex);
        m_failLookup = true;
    }
    int lookups() {
        std::lock_guard lock(m_mutex);
        return m_lookups;
    }
    clouddb::ZoneChangesPage fetchZoneChanges(const clouddb::ZoneID& zone, const std::optional<clouddb::ChangeToken>& since,
                                              const std::optional<QStringList>& keys, std::optional<int> limit) override {
        {
            std::lock_guard lock(m_mutex);
            ++m_listings;
        }
        return ForwardingDatabase::fetchZoneChanges(zone, since, keys, limit);
    }

    // The requests since the last call.
    std::vector<Request> takeRequests() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_requests, {});
    }
    int listings() {
        std::lock_guard lock(m_mutex);
        return m_listings;
    }

private:
    clouddb::ModifyResult refusing(const std::vector<clouddb::Record>& toSave,
                                   const std::vector<clouddb::RecordID>& toDelete, clouddb::SavePolicy policy,
                                   bool atomic, const std::function<bool(const clouddb::Record&)>& isRefused) {
        const auto refusal =
            clouddb::CloudError::make(clouddb::CloudErrorCode::InvalidArguments, QStringLiteral("refused"));
        clouddb::ModifyResult result;
        if (atomic) {
            for (const auto& r : toSave)
                result.saveResults.emplace_back(r.recordID(), isRefused(r) ? refusal : clouddb::batchFailed());
            for (const auto& id : toDelete) result.deleteResults.emplace_back(id, clouddb::batchFailed());
            return result;
        }
        std::vector<clouddb::Record> others;
        std::copy_if(toSave.begin(), toSave.end(), std::back_inserter(others),
                     [&](const auto& r) { return !isRefused(r); });
        clouddb::ModifyResult saved = ForwardingDatabase::modifyRecords(others, toDelete, policy, atomic);
        auto next = saved.saveResults.begin();
        for (const auto& r : toSave) {
            if (isRefused(r))
                result.saveResults.emplace_back(r.recordID(), refusal);
            else
                result.saveResults.push_back(std::move(*next++));
        }
        result.deleteResults = std::move(saved.deleteResults);
        return result;
    }

    std::shared_ptr<clouddb::LocalCloudDatabase> m_real;
    std::mutex m_mutex;
    QString m_refusedName;
    QString m_slowType;
    std::chrono::milliseconds m_slowness{0};
    std::vector<Request> m_requests;
    int m_listings = 0;
    bool m_failMessageSave = false;
    bool m_failLookup = false;
    int m_lookups = 0;
};

inline QStringList namesOf(const std::vector<clouddb::Record>& records) {
    QStringList names;
    for (const auto& record : records) names << record.recordID().recordName;
    return names;
}

inline QStringList namesOf(const std::vector<clouddb::RecordID>& ids) {
    QStringList names;
    for (const auto& id : ids) names << id.recordName;
    return names;
}

namespace detail {
inline Task<void> markDone(Task<void> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}
} // namespace detail

// Starts a task on the event loop; the flag turns true when it has ended.
inline std::shared_ptr<bool> launch(Task<void> task) {
    auto done = std::make_shared<bool>(false);
    detail::markDone(std::move(task), done);
    return done;
}

// Counts the emissions of one signal.
class SignalCount {
public:
    template<typename Object, typename Signal>
    SignalCount(Object* object, Signal signal) {
        QObject::connect(object, signal, object, [this] { ++m_count; });
    }
    int count() const { return m_count; }

private:
    int m_count = 0;
};

// Whether a bus name was posted between `begin` and the check.
class PostWatch {
public:
    explicit PostWatch(const QString& name) : m_heard(std::make_shared<bool>(false)) {
        m_task = std::make_unique<Task<void>>(listen(Bus::shared().next(name, m_stop.token()), m_heard));
    }
    ~PostWatch() {
        m_stop.requestStop();
        settle();
    }
    bool heard() {
        settle();
        return *m_heard;
    }

private:
    static Task<void> listen(Task<bool> next, std::shared_ptr<bool> heard) {
        *heard = co_await std::move(next);
    }
    StopSource m_stop;
    std::shared_ptr<bool> m_heard;
    std::unique_ptr<Task<void>> m_task;
};

// Notification records saved in these requests, in order: (session, kind, message).
struct Note {
    QString sessionID;
    QString kind;
    QString message;
    friend bool operator==(const Note&, const Note&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const Note& n) {
    return os << qPrintable(n.sessionID) << "/" << qPrintable(n.kind) << ": " << qPrintable(n.message);
}
inline QList<Note> notesIn(const std::vector<RecordingDatabase::Request>& requests) {
    QList<Note> notes;
    for (const auto& request : requests) {
        for (const auto& record : request.saved) {
            if (record.recordType() != QStringLiteral("ZRNotification")) continue;
            notes << Note{*record.string("sessionID"), *record.string("kind"), *record.string("message")};
        }
    }
    return notes;
}

// A publisher over a fresh local cloud database, with a manual clock and the host log on.
class PublisherTest : public HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        resetHostIdentifierForTesting();
        setSharedKeyValueStore(nullptr);
        ProjectSummary::clearCaches();
        DebugLog::shared().enable(logFile());
        std::shared_ptr<clouddb::LocalCloudDatabase> real = clouddb::LocalCloudDatabase::openFile(
            root() + QStringLiteral("/cloud/test.sqlite"), clouddb::LocalCloudDatabase::Options{.clock = &clock});
        database = std::make_shared<RecordingDatabase>(std::move(real));
        store = std::make_unique<CloudStore>(database);
    }

    void TearDown() override {
        m_publisher.reset();
        settle();
        store.reset();
        database.reset();
        setSharedKeyValueStore(nullptr);
        HermeticTest::TearDown();
    }

    // Made on first use, so a test can write settings first.
    CloudPublisher& publisher() {
        if (!m_publisher) m_publisher = std::make_unique<CloudPublisher>(*store, clock);
        return *m_publisher;
    }

    // The host starting again: a new publisher, the same settings and zone.
    void restart() {
        m_publisher.reset();
        settle();
        ProjectSummary::clearCaches();
    }

    QString logFile() const { return tmpDir() + QStringLiteral("/host.log"); }

    // The messages of the host log's lines of `category`.
    QStringList logLines(const QString& category = QStringLiteral("cloud")) const {
        return hostLogMessages(logFile(), category);
    }

    // The agent's folder of transcripts of one project.
    QString agentFolder(const QString& folder) const {
        return home() + QStringLiteral("/Library/Developer/Xcode/CodingAssistant/ClaudeAgentConfig/projects/") + folder;
    }

    // A session the host started, in project `project` (created as a folder), with the given
    // lines after a first user line naming the project; its file modified `secondsAgo` before
    // the clock's now. Returns the transcript path.
    QString writeSession(const QString& project, const QString& id, const QByteArray& lines, qint64 secondsAgo = 3600,
                         const QString& folder = QStringLiteral("p")) {
        QDir().mkpath(project);
        namespace tx = transcript;
        tx::Line head = tx::user(id + QStringLiteral("-head"), QStringLiteral("Titel ") + id);
        head.cwd = project;
        const QString path = writeFile(agentFolder(folder) + u'/' + id + QStringLiteral(".jsonl"), head.json() + lines);
        SessionSummary::markHostCreated(id);
        touch(path, secondsAgo);
        return path;
    }

    void append(const QString& path, const QByteArray& lines, qint64 secondsAgo = 3600) {
        transcript::append(path, lines);
        touch(path, secondsAgo);
    }

    void touch(const QString& path, qint64 secondsAgo) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(clock.now().addSecs(-secondsAgo), QFileDevice::FileModificationTime));
    }

    // `count` items, alternately an assistant answer and a user question, so that an odd count
    // after a session's head line ends with a finished turn.
    static QByteArray items(int count, const QString& prefix = QStringLiteral("i"), int from = 0) {
        namespace tx = transcript;
        QByteArray out;
        for (int i = from; i < from + count; ++i) {
            const QString uuid = prefix + QString::number(i);
            out += (i % 2 == 1 ? tx::user(uuid, QStringLiteral("Frage %1").arg(i))
                               : tx::assistant(uuid, QJsonArray{tx::text(QStringLiteral("Antwort %1").arg(i))}))
                       .json();
        }
        return out;
    }

    // The session's message records in the zone: position to text.
    std::map<qint64, QString> messagesInZone(const QString& sessionID) {
        std::map<qint64, QString> out;
        for (const auto& record : database->allRecords(recordZoneID())) {
            const auto message = ZRMessage::fromRecord(record);
            if (message && message->sessionID == sessionID) out[message->position] = message->text;
        }
        return out;
    }

    bool inZone(const QString& recordName) {
        for (const auto& record : database->allRecords(recordZoneID())) {
            if (record.recordID().recordName == recordName) return true;
        }
        return false;
    }

    // The first store operation also sets up the zone; faults injected after it hit the
    // operations the test means.
    void prepareZone() {
        runTask(store->fetch({}));
        database->takeRequests();
    }

    ManualClock clock;
    std::shared_ptr<RecordingDatabase> database;
    std::unique_ptr<CloudStore> store;

private:
    std::unique_ptr<CloudPublisher> m_publisher;
};

} // namespace pontavo::test
