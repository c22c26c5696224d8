#pragma once

#include "app/panel/MenuBarContent.h"

#include <QObject>

#include <functional>
#include <memory>

namespace pontavo {

class AlwaysAllowStore;
class AttachmentStore;
class AwakeKeeper;
class Clock;
class CloudPublisher;
class FolderChooser;
class LoginItem;
class MenuBarExtra;
class MenuBarPanel;
class Opener;
class RemoteCommandExecutor;
class SessionListView;
class TrayIcon;
class UpdateChecker;

// The host's two scenes, built once by the entry: the tray icon with its panel, and the window
// "Pontavo" with the session list, made when it is first opened. Closing the window ends
// nothing, and neither does closing the last window.
class DesktopShell : public QObject {
    Q_OBJECT

public:
    struct Models {
        CloudPublisher& publisher;
        RemoteCommandExecutor& executor;
        AttachmentStore& attachments;
        AlwaysAllowStore& alwaysAllow;
        AwakeKeeper& awakeKeeper;
        UpdateChecker& updates;
        Clock& clock;
    };
    struct Capabilities {
        TrayIcon& tray;
        FolderChooser& folderChooser;
        Opener& opener;
        LoginItem& loginItem;
    };

    // `quit` ends the host (the panel's "Beenden"); without one the application's event loop ends.
    DesktopShell(Models models, Capabilities capabilities, std::function<void()> quit = {}, QObject* parent = nullptr);
    ~DesktopShell() override;

    // Shows the window (at least 560 by 420), restored when it was minimized, and brings it to
    // the front.
    void openMainWindow();
    // Shows the panel by the tray icon (or as its window without a tray), e.g. when a second
    // start of the host asks for it.
    void showPanel();

    MenuBarPanel& panel() const { return *m_panel; }
    MenuBarExtra& menuBarExtra() const { return *m_extra; }
    // The window, once it was opened.
    SessionListView* window() const { return m_window.get(); }

private:
    Models m_models;
    Capabilities m_capabilities;
    std::unique_ptr<MenuBarPanel> m_panel;
    std::unique_ptr<MenuBarExtra> m_extra;
    std::unique_ptr<SessionListView> m_window;
};

} // namespace pontavo
