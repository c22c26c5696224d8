/*
 * Shows the session list and, in its place, the console of one opened session. While the list page
 * is visible, a loop rescans the projects and feeds the model; after each change rowsChanged()
 * gives new rows their widgets and brings switches, tab order and empty state in line. Sharing is
 * changed only through the publisher, whose signals then update the rows. openSession() puts a
 * console on the page stack and showList() takes it away again; going back and closing the window
 * pass through askBeforeLeaving() when an agent is busy.
 */
#include "app/sessions/SessionListView.h"

#include "app/Symbols.h"
#include "app/console/AgentConsoleModel.h"
#include "app/console/AgentConsoleView.h"
#include "app/sessions/SessionListModel.h"
#include "app/sessions/SessionRowDelegate.h"
#include "app/widgets/Controls.h"
#include "app/widgets/ElidedLabel.h"
#include "app/widgets/Switch.h"
#include "app/widgets/TextStyles.h"
#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "platform/desktop/FolderChooser.h"
#include "publisher/CloudPublisher.h"

#include <QAction>
#include <QCloseEvent>
#include <QEvent>
#include <QHideEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <chrono>

namespace pontavo {

namespace {

using Kind = SessionListModel::Kind;

// The pause between the end of one scan and the start of the next, not a fixed beat.
constexpr auto kReloadInterval = std::chrono::seconds(10);

const char* const kSharedViaFolder = QT_TRANSLATE_NOOP("SessionListView", "Freigegeben über einen Ordner");

// The list: rows get their heights anew when the width changes (titles wrap), and the empty
// state lies over the viewport.
class SessionTree : public QTreeView {
public:
    explicit SessionTree(QWidget* parent) : QTreeView(parent) {}
    // Stays null until the constructor has built the empty state, as a resize may come earlier. It
    // must be a child of the tree, since it takes over the viewport's geometry in the tree's
    // coordinates.
    QWidget* overlay = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QTreeView::resizeEvent(event);
        if (event->size().width() != event->oldSize().width()) scheduleDelayedItemsLayout();
        if (overlay) overlay->setGeometry(viewport()->geometry());
    }
};

QColor symbolColor(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

} // namespace

// Without a scan of its own, the view reads the projects with loadProjectSummaries(). The
// publisher, folder chooser and clock are held by reference and must outlive the view.
SessionListView::SessionListView(CloudPublisher& publisher, StatusLine executorStatus, FolderChooser& folderChooser,
                                 Clock& clock, Scan scan, QWidget* parent)
    : QWidget(parent), m_publisher(publisher), m_executorStatus(std::move(executorStatus)),
      m_folderChooser(folderChooser), m_clock(clock),
      m_scan(scan ? std::move(scan) : Scan([] { return loadProjectSummaries(); })) {
    setWindowTitle(tr("Pontavo"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_toolBar = new QToolBar(this);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toolBar->setMovable(false);
    const QColor ink = symbolColor(this);
    m_back = m_toolBar->addAction(style()->standardIcon(QStyle::SP_ArrowBack), tr("Zurück"));
    m_back->setShortcut(QKeySequence::Back);
    m_shareFolders = m_toolBar->addAction(symbolIcon(QStringLiteral("folder.badge.plus"), ink), tr("Ordner freigeben …"));
    m_reload = m_toolBar->addAction(symbolIcon(QStringLiteral("arrow.clockwise"), ink), tr("Neu laden"));
    m_back->setVisible(false);
    // A tool bar creates its buttons without keyboard focus, so updateTabOrder() could not lead to
    // them without this.
    for (QAction* action : {m_back, m_shareFolders, m_reload})
        if (QWidget* button = m_toolBar->widgetForAction(action)) button->setFocusPolicy(Qt::StrongFocus);
    stack->addWidget(m_toolBar);

    m_pages = new QStackedWidget(this);
    stack->addWidget(m_pages, 1);

    m_listPage = new QWidget(m_pages);
    auto* listStack = new QVBoxLayout(m_listPage);
    listStack->setContentsMargins(0, 0, 0, 0);
    listStack->setSpacing(0);
    // The model asks the publisher for statistics each time it builds a subtitle, so nothing has
    // to be copied into it.
    m_model = new SessionListModel([this](const QString& id) { return m_publisher.publishedStats(id); }, this);
    auto* tree = new SessionTree(m_listPage);
    m_list = tree;
    m_list->setModel(m_model);
    m_list->setItemDelegate(new SessionRowDelegate(m_list));
    m_list->setHeaderHidden(true);
    m_list->setRootIsDecorated(false);
    // The user can't fold sections; rowsChanged() keeps them open.
    m_list->setItemsExpandable(false);
    m_list->setExpandsOnDoubleClick(false);
    m_list->setIndentation(0);
    m_list->setUniformRowHeights(false);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setAllColumnsShowFocus(true);
    listStack->addWidget(m_list, 1);

    m_emptyState = new QWidget(m_list);
    // Clicks and scrolling go to what lies beneath the overlay.
    m_emptyState->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* emptyStack = new QVBoxLayout(m_emptyState);
    emptyStack->addStretch(1);
    auto* trayIcon = new QLabel(m_emptyState);
    trayIcon->setPixmap(symbolPixmap(QStringLiteral("tray"), secondaryColor(palette()), 40, devicePixelRatioF()));
    trayIcon->setAlignment(Qt::AlignCenter);
    emptyStack->addWidget(trayIcon);
    auto* emptyTitle = new QLabel(tr("Keine Sessions gefunden"), m_emptyState);
    emptyTitle->setFont(styledFont(font(), TextStyle::headline));
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyStack->addWidget(emptyTitle);
    emptyStack->addStretch(1);
    tree->overlay = m_emptyState;

    m_footer = styledLabel(QString(), TextStyle::caption, TextColor::secondary, m_listPage, true);
    m_footer->setContentsMargins(8, 8, 8, 8);
    m_footer->setAutoFillBackground(true);
    QPalette bar = m_footer->palette();
    bar.setColor(QPalette::Window, palette().color(QPalette::Window).darker(104));
    m_footer->setPalette(bar);
    listStack->addWidget(m_footer);
    m_pages->addWidget(m_listPage);
    // The page's own show and hide events drive the refreshing, so it pauses behind a console as
    // well as with a hidden window.
    m_listPage->installEventFilter(this);

    connect(m_shareFolders, &QAction::triggered, this, &SessionListView::chooseFoldersToShare);
    connect(m_reload, &QAction::triggered, this, [this] { spawn(reload()); });
    connect(m_back, &QAction::triggered, this, [this] { leaveConsole(); });
    // One click can raise both clicked and activated, depending on the platform's style; openRow()
    // ignores the second because the list is no longer the current page.
    connect(m_list, &QAbstractItemView::clicked, this, &SessionListView::openRow);
    connect(m_list, &QAbstractItemView::activated, this, &SessionListView::openRow);
    connect(&m_publisher, &CloudPublisher::sharedProjectsChanged, this,
            [this] {
                m_model->setFolders(m_publisher.sharedProjects().folders);
                rowsChanged();
            });
    connect(&m_publisher, &CloudPublisher::publishedConversationsChanged, m_model, &SessionListModel::statsChanged);
    connect(&m_publisher, &CloudPublisher::statusChanged, this, &SessionListView::updateFooter);
    m_executorStatus.watch(this, [this] { updateFooter(); });

    // The shared folders are known at once and shown right away; the projects follow with the
    // first scan.
    m_model->setFolders(m_publisher.sharedProjects().folders);
    rowsChanged();
    updateFooter();
    updateEmptyState();
}

// Ends the loop's pause early instead of leaving it to wait out the interval for a view that is
// gone.
SessionListView::~SessionListView() { stopRefreshing(); }

// ---- Loading ----

Task<void> SessionListView::reload() {
    // Numbers the scans by their start. If scan 2 ends before scan 1, m_scanApplied becomes 2 and
    // scan 1's result is dropped on arrival.
    const quint64 number = ++m_scansStarted;
    // A counter instead of a flag, because the reload button can start a scan while the loop's is
    // still running.
    ++m_scansRunning;
    updateEmptyState();
    // The view may be destroyed during the scan, so after the wait no member may be touched before
    // this pointer is checked.
    QPointer<SessionListView> self(this);
    // A copy in the coroutine's own frame: the callable must last until the scan ends, even if
    // m_scan goes with the view.
    const Scan scan = m_scan;
    QList<ProjectSummary> projects = co_await scan();
    if (!self) co_return;
    // Counted down for an outdated scan too, otherwise the list would count as loading forever.
    --m_scansRunning;
    // A scan that started earlier but ended later must not put back an older list.
    if (number > m_scanApplied) {
        m_scanApplied = number;
        m_model->setProjects(projects);
        rowsChanged();
    }
    updateEmptyState();
}

// Works only with its parameters, not with a view that it assumes to be alive: self turns null
// with the view, and the token belongs to this run alone. The clock must outlive the loop.
Task<void> SessionListView::refreshLoop(QPointer<SessionListView> self, StopToken stop, Clock& clock) {
    while (self && !stop.stop_requested()) {
        Task<void> scan = self->reload();
        co_await std::move(scan);
        // The list may have been hidden or the view destroyed while the scan ran; in both cases no
        // pause is started.
        if (!self || stop.stop_requested()) break;
        // Ends early when the list leaves the screen.
        Task<bool> pause = sleepFor(kReloadInterval, clock, stop);
        co_await std::move(pause);
    }
}

void SessionListView::startRefreshing() {
    // One loop at a time: repeated show events, such as after minimizing, find it running and
    // change nothing.
    if (m_refresh) return;
    m_refresh = std::make_unique<StopSource>();
    spawn(refreshLoop(QPointer<SessionListView>(this), m_refresh->token(), m_clock));
}

void SessionListView::stopRefreshing() {
    if (!m_refresh) return;
    // The old loop may still be waiting for its scan when the list is shown again. It then ends by
    // its own stopped token, while the new loop runs with a fresh source.
    m_refresh->requestStop();
    m_refresh.reset();
}

bool SessionListView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_listPage) {
        // Not while the window closes, which puts the list back behind a console.
        if (event->type() == QEvent::Show && window()->isVisible()) startRefreshing();
        else if (event->type() == QEvent::Hide) stopRefreshing();
    }
    // The events are only observed; the page still handles them itself.
    return QWidget::eventFilter(watched, event);
}

void SessionListView::closeEvent(QCloseEvent* event) {
    // With a busy agent the first close request is refused and the question asked instead. The
    // answer arrives later, so confirming closes the window a second time, with the flag set to
    // get past this check.
    if (!m_closingConfirmed && m_console && m_console->model()->isBusy()) {
        event->ignore();
        askBeforeLeaving([self = QPointer<SessionListView>(this)] {
            if (!self) return;
            self->m_closingConfirmed = true;
            self->close(); // hiding the window leaves the console
            // Reset at once, so that the next time the window is closed with a busy agent it asks
            // again.
            self->m_closingConfirmed = false;
        });
        return;
    }
    QWidget::closeEvent(event);
}

void SessionListView::hideEvent(QHideEvent* event) {
    // Spontaneous hides come from the window system, such as minimizing, and leave the console
    // running.
    QWidget::hideEvent(event);
    // Closing the window ends its console as going back does, and it opens again on the list.
    if (!event->spontaneous()) showList();
}

// ---- Rows ----

void SessionListView::rowsChanged() {
    // Called after each change of the model's rows. Kept rows still have their widgets, so only
    // new ones get one; session rows get none and are drawn by the delegate.
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const QModelIndex section = m_model->index(row, 0);
        // A newly inserted section starts out collapsed, and with expanding switched off the user
        // could not open it.
        m_list->setExpanded(section, true);
        if (m_model->kind(section) == Kind::projectSection) {
            if (!m_list->indexWidget(section)) m_list->setIndexWidget(section, makeProjectHeader(section));
            continue;
        }
        for (int at = 0; at < m_model->rowCount(section); ++at) {
            const QModelIndex folder = m_model->index(at, 0, section);
            if (!m_list->indexWidget(folder)) m_list->setIndexWidget(folder, makeFolderRow(folder));
        }
    }
    updateSwitches();
    updateTabOrder();
    updateEmptyState();
}

QWidget* SessionListView::makeProjectHeader(const QModelIndex& index) {
    const QString path = m_model->path(index);
    // Created without a parent, because setIndexWidget() takes ownership.
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(SessionRowDelegate::kSideMargin, 6, SessionRowDelegate::kSideMargin, 2);
    // A long name ends in "…" before the switch, never under it.
    auto* name = new ElidedLabel(index.data().toString(), Qt::ElideRight, header);
    name->setObjectName(QStringLiteral("projectName"));
    name->setFont(styledFont(font(), TextStyle::headline));
    name->setToolTip(path);
    row->addWidget(name, 1);
    auto* share = new Switch(tr("Auf iPhone freigeben"), header);
    share->setFont(styledFont(font(), TextStyle::subheadline));
    share->setObjectName(QStringLiteral("share"));
    row->addWidget(share);
    // Captures the path, not the index, because later merges may move the section to another row.
    connect(share, &Switch::clicked, this, [this, path](bool on) {
        m_publisher.setProjectShared(on, path);
        updateSwitches(); // shows the publisher's value, whatever it made of the change
    });
    return header;
}

QWidget* SessionListView::makeFolderRow(const QModelIndex& index) {
    const QString path = m_model->path(index);
    auto* widget = new QWidget;
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(SessionRowDelegate::kSideMargin, 0, SessionRowDelegate::kSideMargin, 0);
    auto* label = new ElidedLabel(path, Qt::ElideMiddle, widget);
    label->setToolTip(path);
    row->addWidget(label, 1);
    auto* remove = new QToolButton(widget);
    remove->setObjectName(QStringLiteral("removeFolder"));
    remove->setAutoRaise(true);
    remove->setIcon(symbolIcon(QStringLiteral("minus.circle"), symbolColor(this)));
    remove->setAccessibleName(tr("Freigabe des Ordners beenden"));
    remove->setToolTip(tr("Freigabe des Ordners beenden"));
    remove->setFocusPolicy(Qt::StrongFocus);
    row->addWidget(remove);
    // The row is not removed here; it goes once sharedProjectsChanged brings a folder list without
    // it.
    connect(remove, &QToolButton::clicked, this, [this, path] { m_publisher.removeSharedFolder(path); });
    return widget;
}

// Sets the switches from the publisher's state. A project inside a shared folder shows as on and
// can't be switched, since its own switch could not end the sharing that comes from the folder;
// the tooltip says why. Otherwise the project's own entry decides.
void SessionListView::updateSwitches() {
    const SharedProjects& shared = m_publisher.sharedProjects();
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const QModelIndex section = m_model->index(row, 0);
        if (m_model->kind(section) != Kind::projectSection) continue;
        QWidget* header = m_list->indexWidget(section);
        Switch* share = header ? header->findChild<Switch*>(QStringLiteral("share")) : nullptr;
        if (!share) continue;
        const QString path = m_model->path(section);
        const bool viaFolder = isInSharedFolder(path, shared.folders);
        share->setChecked(viaFolder || shared.projects.contains(path));
        share->setEnabled(!viaFolder);
        share->setToolTip(viaFolder ? tr(kSharedViaFolder) : QString());
    }
}

// Toolbar, then the list, then its switches and buttons from top to bottom.
void SessionListView::updateTabOrder() {
    // Built anew each time, because header and row widgets are created in the order they appear,
    // not in the order they stand on screen.
    QList<QWidget*> chain;
    for (QAction* action : {m_back, m_shareFolders, m_reload})
        if (QWidget* button = m_toolBar->widgetForAction(action)) chain << button;
    chain << m_list;
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const QModelIndex section = m_model->index(row, 0);
        if (QWidget* header = m_list->indexWidget(section)) chain << header->findChild<Switch*>();
        for (int at = 0; at < m_model->rowCount(section); ++at)
            if (QWidget* folder = m_list->indexWidget(m_model->index(at, 0, section)))
                chain << folder->findChild<QToolButton*>();
    }
    // A header or row without the expected control yields null, which must not reach
    // setTabOrder().
    chain.removeAll(nullptr);
    // Links neighbours from front to back: for A, B, C it sets B after A, then C after B.
    for (qsizetype i = 1; i < chain.size(); ++i) setTabOrder(chain[i - 1], chain[i]);
}

void SessionListView::updateFooter() {
    // Both texts go in with one arg() call, so a "%2" inside the first text is not taken for a
    // placeholder.
    m_footer->setText(tr("iCloud: %1 · Befehle: %2").arg(m_publisher.status(), m_executorStatus.text()));
}

void SessionListView::updateEmptyState() {
    // Hidden while a scan runs, so that the first load doesn't claim that there are no sessions.
    // Only projects count here, not shared folders.
    m_emptyState->setVisible(m_model->projects().isEmpty() && !isLoading());
    m_emptyState->setGeometry(m_list->viewport()->geometry());
}

// Null for an unknown project: its index is invalid, and the list has no widget for that.
Switch* SessionListView::shareSwitch(const QString& projectPath) const {
    QWidget* header = m_list->indexWidget(m_model->projectSection(projectPath));
    return header ? header->findChild<Switch*>(QStringLiteral("share")) : nullptr;
}

QToolButton* SessionListView::removeFolderButton(const QString& folder) const {
    QWidget* row = m_list->indexWidget(m_model->folderRow(folder));
    return row ? row->findChild<QToolButton*>(QStringLiteral("removeFolder")) : nullptr;
}

// ---- Folders ----

void SessionListView::chooseFoldersToShare() {
    const FolderChooser::Request request{
        .acceptLabel = tr("Freigeben"),
        .message = tr("Wähle einen Ordner, der deine Projekte enthält. Alle Projekte darin stehen dem iPhone zur "
                      "Verfügung."),
        .multiple = true,
    };
    // The choice is delivered through a callback, which may come after the view is gone.
    QPointer<SessionListView> self(this);
    m_folderChooser.choose(this, request, [self](const QStringList& folders) {
        if (!self) return;
        for (const QString& folder : folders) self->m_publisher.addSharedFolder(folder);
    });
}

// ---- Console ----

void SessionListView::openRow(const QModelIndex& index) {
    const SessionSummary* session = m_model->session(index);
    // Section headers and folder rows have no session and open nothing.
    if (!session || m_pages->currentWidget() != m_listPage) return;
    openSession(m_model->path(index), *session);
}

void SessionListView::openSession(const QString& projectPath, const SessionSummary& session) {
    if (m_console) showList();
    // A fresh model for every opening: nothing of an earlier console carries over.
    const std::shared_ptr<AgentConsoleModel> model = AgentConsoleModel::create(projectPath, session, m_clock);
    // The publisher hears whether the console's agent holds the session: once it is gone, its
    // unfinished turn is no other program at work. The model may outlive this view.
    AgentConsoleModel* const console = model.get();
    // The publisher is the context object, so the connection outlives this view and ends with the
    // publisher or the model. The model is captured as a plain pointer: a shared one, held by the
    // model's own connection, would keep it alive for good.
    connect(console, &AgentConsoleModel::agentChanged, &m_publisher, [publisher = &m_publisher, console, id = session.id] {
        if (console->hasAgent()) publisher->insertConsoleSession(id);
        else publisher->removeConsoleSession(id);
    });
    m_console = new AgentConsoleView(model, m_pages);
    m_pages->addWidget(m_console);
    // Hides the list page, whose hide event stops the refreshing.
    m_pages->setCurrentWidget(m_console);
    for (QAction* action : {m_shareFolders, m_reload}) action->setVisible(false);
    m_back->setVisible(true);
    setWindowTitle(session.title);
    updateTabOrder();
    m_console->inputField()->setFocus();
}

void SessionListView::leaveConsole() { askBeforeLeaving([this] { showList(); }); }

// Runs leave at once when no agent is busy, otherwise only after the user confirms. While the
// question is open, further attempts are dropped, so there is never a second dialog; the last
// callback clears m_leaveDialog so that a later attempt can ask again.
void SessionListView::askBeforeLeaving(std::function<void()> leave) {
    if (m_leaveDialog) return;
    if (!m_console || !m_console->model()->isBusy()) {
        leave();
        return;
    }
    m_leaveDialog = openConfirmation(
        this, tr("Konsole verlassen?"),
        tr("Der Agent arbeitet noch. Verlässt du die Konsole, wird er beendet und seine Antwort geht verloren."),
        tr("Agent beenden"), true, std::move(leave), [this] { m_leaveDialog = nullptr; });
}

void SessionListView::showList() {
    // Callers needn't check for a console: hideEvent() calls this on every hide that the program
    // causes, even with just the list open.
    if (!m_console) return;
    m_pages->setCurrentWidget(m_listPage); // hides the console, which stops its model
    m_pages->removeWidget(m_console);
    // Deleted later, because this can run inside an event or signal that the console is still
    // handling.
    m_console->deleteLater();
    m_console = nullptr;
    m_back->setVisible(false);
    for (QAction* action : {m_shareFolders, m_reload}) action->setVisible(true);
    setWindowTitle(tr("Pontavo"));
    updateTabOrder();
    // The focused input field goes with the console, so the keyboard is handed back to the list.
    m_list->setFocus();
}

} // namespace pontavo
