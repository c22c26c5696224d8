#pragma once

#include "app/StatusLine.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QMessageBox;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace pontavo {

class AlwaysAllowStore;
class AttachmentStore;
class AwakeKeeper;
class CloudPublisher;
class LoginItem;
class Opener;
class Spinner;
class Switch;
class UpdateChecker;
class UpdateSection;

// What the panel shows and acts on. The callbacks open the host's window (and bring it to the
// front) and end the host.
struct MenuBarModels {
    CloudPublisher& publisher;
    StatusLine executorStatus;
    AttachmentStore& attachments;
    AlwaysAllowStore& alwaysAllow;
    AwakeKeeper& awakeKeeper;
    UpdateChecker& updates;
    LoginItem& loginItem;
    Opener& opener;
    std::function<void()> openWindow;
    std::function<void()> quit;
};

// The panel under the tray icon: whether the agent works or waits, an available update, the
// conversations at work, the status lines, the attachments and always-allow rules with their
// menus, purged conversations, the three switches, the version and the window and quit
// buttons. Everything shown is read from the models and follows their changes; every action
// calls one of their operations.
class MenuBarContent : public QWidget {
    Q_OBJECT

public:
    explicit MenuBarContent(MenuBarModels models, QWidget* parent = nullptr);
    ~MenuBarContent() override;

    // The switch's action: changes the login item, or shows why not and the real state.
    void setLaunchesAtLogin(bool on);
    void checkForUpdates();
    void openMainWindow();
    // "Im Finder zeigen": the attachments folder in the file manager.
    void revealAttachments();
    // Shows the delete-all dialog (what "Alle löschen …" does).
    void askToDeleteAllAttachments();

    // True while one of the panel's menus or dialogs is open.
    bool hasOpenMenuOrDialog() const { return m_openPopups > 0; }

    bool confirmsDeletingAll() const { return m_confirmsDeletingAll; }
    bool launchesAtLogin() const { return m_launchesAtLogin; }
    const std::optional<QString>& loginError() const { return m_loginError; }

    // The rows, for the keyboard and for tests.
    QLabel* statusLine() const { return m_statusLine; }
    UpdateSection* updateSection() const { return m_update; }
    QWidget* activeList() const { return m_active; }
    QLabel* infoLines() const { return m_info; }
    QLabel* attachmentsSummary() const { return m_attachmentsSummary; }
    QToolButton* attachmentsMenuButton() const { return m_attachmentsButton; }
    QMenu* attachmentsMenu() const { return m_attachmentsMenu; }
    // Why the folder could not be shown, under the attachments row.
    QLabel* revealErrorLabel() const { return m_revealErrorLabel; }
    QMessageBox* deleteAllDialog() const { return m_deleteAllDialog; }
    QLabel* rulesCount() const { return m_rulesCount; }
    QToolButton* rulesMenuButton() const { return m_rulesButton; }
    QMenu* rulesMenu() const { return m_rulesMenu; }
    QWidget* purgedRow() const { return m_purgedRow; }
    QLabel* purgedCount() const { return m_purgedCount; }
    QPushButton* republishButton() const { return m_republish; }
    Switch* pauseSwitch() const { return m_pause; }
    Switch* keepAwakeSwitch() const { return m_keepAwake; }
    Switch* loginSwitch() const { return m_login; }
    QLabel* loginErrorLabel() const { return m_loginErrorLabel; }
    QLabel* versionLine() const { return m_version; }
    Spinner* checkingSpinner() const { return m_checking; }
    QLabel* upToDateLabel() const { return m_upToDate; }
    QPushButton* checkForUpdatesButton() const { return m_checkForUpdates; }
    QPushButton* openWindowButton() const { return m_openWindow; }
    QPushButton* quitButton() const { return m_quit; }

signals:
    // A menu or dialog of the panel opened or closed.
    void popupsChanged();

private:
    QWidget* buildHeader();
    QWidget* buildInfoLinesRow();
    QWidget* buildAttachmentsRow();
    QWidget* buildRulesRow();
    QWidget* buildPurgedRow();
    QWidget* buildSwitchRows();
    QWidget* buildFooter();
    QWidget* buildWindowButtons();
    void trackPopup(QMenu* menu);
    void popupOpened();
    void popupClosed();

    void updateStatusLine();
    void updateActive();
    void updateInfoLines();
    void updateAttachments();
    void updateRules();
    void updatePurged();
    void updateSwitches();
    void updateFooter();

    MenuBarModels m;
    bool m_confirmsDeletingAll = false;
    bool m_launchesAtLogin = false;
    std::optional<QString> m_loginError;
    int m_openPopups = 0;

    QLabel* m_statusLine = nullptr;
    UpdateSection* m_update = nullptr;
    QWidget* m_active = nullptr;
    QVBoxLayout* m_activeRows = nullptr;
    QLabel* m_info = nullptr;
    QLabel* m_attachmentsSummary = nullptr;
    QToolButton* m_attachmentsButton = nullptr;
    QMenu* m_attachmentsMenu = nullptr;
    QLabel* m_revealErrorLabel = nullptr;
    QMessageBox* m_deleteAllDialog = nullptr;
    QLabel* m_rulesCount = nullptr;
    QToolButton* m_rulesButton = nullptr;
    QMenu* m_rulesMenu = nullptr;
    QWidget* m_purgedRow = nullptr;
    QLabel* m_purgedCount = nullptr;
    QPushButton* m_republish = nullptr;
    Switch* m_pause = nullptr;
    Switch* m_keepAwake = nullptr;
    Switch* m_login = nullptr;
    QLabel* m_loginErrorLabel = nullptr;
    QLabel* m_version = nullptr;
    Spinner* m_checking = nullptr;
    QLabel* m_upToDate = nullptr;
    QPushButton* m_checkForUpdates = nullptr;
    QPushButton* m_openWindow = nullptr;
    QPushButton* m_quit = nullptr;
};

} // namespace pontavo
