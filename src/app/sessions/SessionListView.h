#pragma once

#include "app/StatusLine.h"
#include "platform/async/Stop.h"
#include "platform/async/Task.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QLabel;
class QMessageBox;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QTreeView;

namespace pontavo {

class AgentConsoleView;
class Clock;
class CloudPublisher;
class FolderChooser;
class SessionListModel;
class Switch;

// The content of the host's window: every project with its sessions, the switches that share
// projects with the phone, the shared folders, and a footer with the publisher's and the
// command executor's status. Choosing a session opens its console in the same window, with a
// model made fresh for that opening. While the list is on screen it reloads every 10 seconds
// on the continuous clock; a reload merges into the list in place, and a scan that finishes
// after a later one has been applied is dropped.
class SessionListView : public QWidget {
    Q_OBJECT

public:
    using Scan = std::function<Task<QList<ProjectSummary>>()>;

    // Without `scan` the projects come from `loadProjectSummaries`.
    SessionListView(CloudPublisher& publisher, StatusLine executorStatus, FolderChooser& folderChooser,
                    Clock& clock, Scan scan = {}, QWidget* parent = nullptr);
    ~SessionListView() override;

    // One project scan, applied when no later scan has been applied meanwhile.
    Task<void> reload();
    // Asks for folders and shares each chosen one.
    void chooseFoldersToShare();
    // Shows the session's console in place of the list.
    void openSession(const QString& projectPath, const SessionSummary& session);
    // Back from a console to the list; the console's model stops.
    void showList();
    // What "Zurück" does: back to the list, after asking first while the console's agent is
    // mid-turn (leaving ends it). Closing the window asks the same.
    void leaveConsole();

    bool isLoading() const { return m_scansRunning > 0; }
    bool isRefreshing() const { return m_refresh != nullptr; }

    SessionListModel* model() const { return m_model; }
    QTreeView* list() const { return m_list; }
    QLabel* footer() const { return m_footer; }
    QWidget* emptyState() const { return m_emptyState; }
    QToolBar* toolBar() const { return m_toolBar; }
    QAction* shareFoldersAction() const { return m_shareFolders; }
    QAction* reloadAction() const { return m_reload; }
    QAction* backAction() const { return m_back; }
    // The switch in a project's header, the minus button of a shared folder's row.
    Switch* shareSwitch(const QString& projectPath) const;
    QToolButton* removeFolderButton(const QString& folder) const;
    // The console on screen, if one is.
    AgentConsoleView* console() const { return m_console; }
    // The question before leaving a working agent, while it is open.
    QMessageBox* leaveDialog() const { return m_leaveDialog; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static Task<void> refreshLoop(QPointer<SessionListView> self, StopToken stop, Clock& clock);
    void askBeforeLeaving(std::function<void()> leave);
    void startRefreshing();
    void stopRefreshing();
    void rowsChanged();
    void updateSwitches();
    void updateFooter();
    void updateEmptyState();
    void updateTabOrder();
    QWidget* makeProjectHeader(const QModelIndex& index);
    QWidget* makeFolderRow(const QModelIndex& index);
    void openRow(const QModelIndex& index);

    CloudPublisher& m_publisher;
    StatusLine m_executorStatus;
    FolderChooser& m_folderChooser;
    Clock& m_clock;
    Scan m_scan;

    SessionListModel* m_model = nullptr;
    QToolBar* m_toolBar = nullptr;
    QAction* m_shareFolders = nullptr;
    QAction* m_reload = nullptr;
    QAction* m_back = nullptr;
    QStackedWidget* m_pages = nullptr;
    QWidget* m_listPage = nullptr;
    QTreeView* m_list = nullptr;
    QWidget* m_emptyState = nullptr;
    QLabel* m_footer = nullptr;
    AgentConsoleView* m_console = nullptr;
    QMessageBox* m_leaveDialog = nullptr;
    bool m_closingConfirmed = false;

    std::unique_ptr<StopSource> m_refresh; // set while the refresh loop runs
    int m_scansRunning = 0;
    quint64 m_scansStarted = 0;
    quint64 m_scanApplied = 0; // the number of the last scan whose result is shown
};

} // namespace pontavo
