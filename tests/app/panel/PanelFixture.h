/*
 * Builds the objects that the menu bar content works on, and offers helpers to publish sessions
 * and read menus. SetUp creates the stores, the keeper and the update checker on top of AppTest's
 * world, models() bundles them for a MenuBarContent, and TearDown releases them in reverse order
 * before the base goes down. Sessions reach the content by way of real transcript files and a
 * publishing pass, with their statuses set afterwards.
 */
#pragma once

// A panel test's world: the window test's world with the attachment store, the always-allow
// rules, a keep-awake keeper over fake desktop services, an update checker that reaches no
// server, a fake login item and a fake tray.

#include "agent/allow/AlwaysAllowStore.h"
#include "app/AppFixture.h"
#include "app/AwakeKeeper.h"
#include "app/panel/MenuBarContent.h"
#include "app/updates/UpdateChecker.h"
#include "remote/attachments/AttachmentStore.h"
#include "support/FakeDesktop.h"
#include "support/TranscriptFixture.h"

#include <QMenu>

#include <memory>

namespace pontavo::test {

class PanelTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        attachments = std::make_unique<AttachmentStore>(clock);
        alwaysAllow = std::make_unique<AlwaysAllowStore>();
        // The keeper takes over the network monitor, while inhibitor and wake remain members that
        // a test can reach.
        awakeKeeper = std::make_unique<AwakeKeeper>(inhibitor, wake, std::make_unique<FakeNetworkPathMonitor>());
        UpdateSettings settings;
        settings.builtInManifestURL = QUrl(QStringLiteral("http://127.0.0.1:9/manifest.json")); // nobody listens
        settings.runningVersion = QStringLiteral("1.4");
        settings.runningBuild = QStringLiteral("27");
        settings.manifestTimeout = std::chrono::milliseconds(2000);
        updates = std::make_unique<UpdateChecker>(clock, settings);
    }

    void TearDown() override {
        // The content goes before the objects it was built from.
        m_content.reset();
        updates.reset();
        awakeKeeper.reset();
        alwaysAllow.reset();
        attachments.reset();
        AppTest::TearDown();
    }

    // Needs a finished SetUp, since it dereferences the pointers made there. The callbacks capture
    // this, so whatever holds the result must be gone before the fixture is.
    MenuBarModels models() {
        return MenuBarModels{
            .publisher = *publisher,
            .executorStatus = StatusLine::of(executorStatus),
            .attachments = *attachments,
            .alwaysAllow = *alwaysAllow,
            .awakeKeeper = *awakeKeeper,
            .updates = *updates,
            .loginItem = loginItem,
            .opener = opener,
            .openWindow = [this] { ++windowOpenings; },
            .quit = [this] { ++quits; },
        };
    }

    MenuBarContent& content() {
        // Made on the first call and kept, so a test can prepare the publisher beforehand and
        // later calls return the same shown widget.
        if (!m_content) {
            m_content = std::make_unique<MenuBarContent>(models());
            m_content->show();
            settle();
        }
        return *m_content;
    }

    // Published conversations: one session per id in a shared folder, then the given explicit
    // statuses, as the executor sets them for the agents it runs.
    void publishSessions(const QHash<QString, ZRConversation::Status>& statuses) {
        const QString folder = root() + QStringLiteral("/work");
        publisher->addSharedFolder(folder);
        namespace tx = transcript;
        // For "w" this writes w/w.jsonl below the projects folder, with the title "Titel w" and a
        // working directory work/w inside the shared folder. An empty hash writes nothing but
        // still publishes and clears the statuses.
        for (auto it = statuses.cbegin(); it != statuses.cend(); ++it) {
            tx::Line head = tx::user(it.key() + QStringLiteral("-head"), QStringLiteral("Titel ") + it.key());
            head.cwd = folder + QStringLiteral("/") + it.key();
            QDir().mkpath(head.cwd);
            const QString file = writeFile(ProjectSummary::projectsFolder() + u'/' + it.key() + u'/' + it.key() +
                                               QStringLiteral(".jsonl"),
                                           head.json() + tx::assistant(it.key() + "-a", QJsonArray{tx::text("ok")}).json());
            // ReadWrite opens the file without emptying it, which WriteOnly would do. The time is
            // then set to an hour before the test clock instead of the real time of writing.
            QFile touch(file);
            if (touch.open(QIODevice::ReadWrite))
                touch.setFileTime(clock.now().addSecs(-3600), QFileDevice::FileModificationTime);
            SessionSummary::markHostCreated(it.key());
        }
        // Dropped after writing and before the pass, so that the pass does not work from summaries
        // cached earlier.
        ProjectSummary::clearCaches();
        runTask(publisher->publishOnce());
        // The whole set is handed over after the pass, when the sessions have been published.
        publisher->setSessionStatuses(statuses);
    }

    // The texts of a menu's entries; separators as "—", disabled entries in brackets.
    static QStringList entries(const QMenu* menu) {
        QStringList out;
        // Separators are tested first, so their text and enabled state play no part.
        for (const QAction* action : menu->actions())
            out << (action->isSeparator() ? QStringLiteral("—")
                                          : action->isEnabled() ? action->text() : "(" + action->text() + ")");
        return out;
    }

    // Returns the first entry with exactly this text, or null if there is none; a caller that
    // triggers the result must know the entry exists.
    static QAction* entry(const QMenu* menu, const QString& text) {
        for (QAction* action : menu->actions())
            if (action->text() == text) return action;
        return nullptr;
    }

    FakeSleepInhibitor inhibitor;
    FakeWakeMonitor wake;
    FakeLoginItem loginItem;
    std::unique_ptr<AttachmentStore> attachments;
    std::unique_ptr<AlwaysAllowStore> alwaysAllow;
    std::unique_ptr<AwakeKeeper> awakeKeeper;
    std::unique_ptr<UpdateChecker> updates;
    int windowOpenings = 0;
    int quits = 0;

private:
    std::unique_ptr<MenuBarContent> m_content;
};

} // namespace pontavo::test
