#pragma once

#include "platform/DebugLog.h"
#include "cloud/CloudStore.h"
#include "cloud/HostIdentity.h"
#include "cloud/SessionSettings.h"
#include "platform/Bus.h"
#include "platform/async/Clock.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "publisher/CloudPublisher.h"
#include "support/Async.h"
#include "support/Hermetic.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QFile>

#include <memory>

namespace pontavo::test {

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

// A publisher over a fresh local cloud database, with a manual clock and the host log on.
class PublisherTest : public HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        resetHostIdentifierForTesting();
        setSharedKeyValueStore(nullptr);
        ProjectSummary::clearCaches();
        DebugLog::shared().enable(logFile());
        database = clouddb::LocalCloudDatabase::openFile(root() + QStringLiteral("/cloud/test.sqlite"),
                                                        clouddb::LocalCloudDatabase::Options{.clock = &clock});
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
        QFile file(logFile());
        if (!file.open(QIODevice::ReadOnly)) return {};
        QStringList messages;
        const QString marker = QStringLiteral(" [") + category + QStringLiteral("] ");
        for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
            const qsizetype at = line.indexOf(marker);
            if (at >= 0) messages << line.mid(at + marker.size());
        }
        return messages;
    }

    ManualClock clock;
    std::shared_ptr<clouddb::LocalCloudDatabase> database;
    std::unique_ptr<CloudStore> store;

private:
    std::unique_ptr<CloudPublisher> m_publisher;
};

} // namespace pontavo::test
