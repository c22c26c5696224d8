#pragma once

// The world of a window or panel test: the console's fixture (project folder, fake agent),
// a publisher over a fresh local cloud database on a manual clock, and fakes of the desktop
// capabilities.

#include "app/console/ConsoleFixture.h"
#include "cloud/store/CloudStore.h"
#include "cloud/settings/HostIdentity.h"
#include "cloud/settings/SessionSettings.h"
#include "platform/async/AsyncEvent.h"
#include "platform/async/Clock.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "publisher/CloudPublisher.h"
#include "support/Async.h"
#include "support/FakeDesktop.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QCoreApplication>
#include <QObject>
#include <QTranslator>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace pontavo::test {

// A model's status line the test sets.
class FakeStatus : public QObject {
    Q_OBJECT
public:
    const QString& status() const { return m_status; }
    void setStatus(QString status) {
        m_status = std::move(status);
        emit statusChanged();
    }
signals:
    void statusChanged();

private:
    QString m_status = QStringLiteral("Bereit");
};

// While it lives, every text looked up for translation comes back in brackets, so a test sees
// which texts are looked up and which are shown as they are.
class BracketingTranslator : public QTranslator {
public:
    BracketingTranslator() { QCoreApplication::installTranslator(this); }
    ~BracketingTranslator() override { QCoreApplication::removeTranslator(this); }
    bool isEmpty() const override { return false; }
    QString translate(const char*, const char* source, const char*, int) const override {
        return u'[' + QString::fromUtf8(source) + u']';
    }
};

// Project scans that end when the test says so, in any order.
class ScriptedScan {
public:
    std::function<Task<QList<ProjectSummary>>()> function() {
        return [this] { return next(); };
    }
    int started() const { return int(m_scans.size()); }
    // Ends scan `index` (0 is the first started) with `projects`.
    void finish(int index, QList<ProjectSummary> projects) {
        m_scans.at(size_t(index))->result = std::move(projects);
        m_scans.at(size_t(index))->done.set();
        settle();
    }
    void finishLast(QList<ProjectSummary> projects) { finish(started() - 1, std::move(projects)); }

private:
    struct Pending {
        AsyncEvent done;
        QList<ProjectSummary> result;
    };
    Task<QList<ProjectSummary>> next() {
        auto pending = std::make_shared<Pending>();
        m_scans.push_back(pending);
        auto waiting = pending->done.operator co_await();
        co_await waiting;
        co_return pending->result;
    }
    std::vector<std::shared_ptr<Pending>> m_scans;
};

inline SessionSummary session(const QString& id, const QString& title, int minutesAgo = 0) {
    return SessionSummary{.id = id,
                          .title = title,
                          .lastActivity = QDateTime::fromSecsSinceEpoch(1'800'000'000 - minutesAgo * 60, Qt::UTC),
                          .fileURL = QStringLiteral("/nirgends/") + id + QStringLiteral(".jsonl")};
}

class AppTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        resetHostIdentifierForTesting();
        setSharedKeyValueStore(nullptr);
        database = clouddb::LocalCloudDatabase::openFile(root() + QStringLiteral("/cloud/test.sqlite"),
                                                        clouddb::LocalCloudDatabase::Options{.clock = &clock});
        store = std::make_unique<CloudStore>(database);
        publisher = std::make_unique<CloudPublisher>(*store, clock);
    }

    void TearDown() override {
        publisher.reset();
        settle();
        store.reset();
        database.reset();
        setSharedKeyValueStore(nullptr);
        ConsoleTest::TearDown();
    }

    ManualClock clock;
    std::shared_ptr<clouddb::LocalCloudDatabase> database;
    std::unique_ptr<CloudStore> store;
    std::unique_ptr<CloudPublisher> publisher;
    FakeStatus executorStatus;
    FakeFolderChooser folderChooser;
    FakeOpener opener;
};

} // namespace pontavo::test
