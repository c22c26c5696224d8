/*
 * Builds the panel's rows once and then keeps them in step with the models it was given. Control
 * mostly runs in a circle: a click calls a model, the model's signal calls the update method of
 * the row, and that method reads the model again instead of relying on the click. The update
 * methods write to widgets that the build methods make, so the constructor builds first, connects
 * next and runs each update method once at the end. Menus and dialogs share one counter of open
 * popups, and popupsChanged reports its changes.
 */
#include "app/panel/MenuBarContent.h"

#include "agent/allow/AlwaysAllowStore.h"
#include "app/AwakeKeeper.h"
#include "app/Symbols.h"
#include "app/panel/ActiveRow.h"
#include "app/panel/UpdateSection.h"
#include "app/updates/UpdateChecker.h"
#include "app/widgets/Controls.h"
#include "app/widgets/Spinner.h"
#include "app/widgets/Switch.h"
#include "app/widgets/TextStyles.h"
#include "platform/Error.h"
#include "platform/async/Spawn.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/Opener.h"
#include "publisher/CloudPublisher.h"
#include "remote/attachments/AttachmentStore.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace pontavo {

namespace {

constexpr qint64 kOldAttachmentAge = 604'800; // seconds: seven days

// The outer stack already sets the panel's margins of 14; a row with margins of its own would
// stand indented against the others.
QHBoxLayout* bareRow(QWidget* widget, int spacing = 6) {
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

// A menu drawn as a borderless button at its natural size.
QToolButton* menuButton(const QString& title, QMenu* menu, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(title);
    button->setAutoRaise(true);
    // A plain click opens the menu; the button has no action of its own.
    button->setPopupMode(QToolButton::InstantPopup);
    button->setMenu(menu);
    button->setFont(styledFont(button->font(), TextStyle::caption));
    // A tool button takes the focus only by Tab unless told otherwise; this policy lets a click
    // give it the focus too.
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

// How a menu item of the destructive role stands out.
void markDestructive(QAction* action) { action->setIcon(symbolIcon(QStringLiteral("trash"), kWarningRed)); }

} // namespace

MenuBarContent::MenuBarContent(MenuBarModels models, QWidget* parent)
    : QWidget(parent), m(std::move(models)), m_launchesAtLogin(m.loginItem.isEnabled()) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(12);
    // 300 wide whatever the rows hold (a constraint on the layout would size it by its rows);
    // the height follows the rows.
    setFixedWidth(300);

    stack->addWidget(buildHeader());
    m_update = new UpdateSection(m.updates, m.publisher, this);
    // The dialogs of the update section count as popups of the panel, just like its own menus and
    // its confirmation.
    connect(m_update, &UpdateSection::dialogOpened, this, &MenuBarContent::popupOpened);
    connect(m_update, &UpdateSection::dialogClosed, this, &MenuBarContent::popupClosed);
    stack->addWidget(m_update);
    // Holds nothing but the rows of active conversations: updateActive() finds them as direct
    // children of this widget and hides it as a whole when there are none.
    m_active = new QWidget(this);
    m_activeRows = new QVBoxLayout(m_active);
    m_activeRows->setContentsMargins(0, 0, 0, 0);
    m_activeRows->setSpacing(8);
    stack->addWidget(m_active);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    stack->addWidget(divider);
    stack->addWidget(buildInfoLinesRow());
    stack->addWidget(buildAttachmentsRow());
    m_revealErrorLabel = styledLabel(QString(), TextStyle::caption, TextColor::red, this, true);
    m_revealErrorLabel->hide();
    stack->addWidget(m_revealErrorLabel);
    stack->addWidget(buildRulesRow());
    stack->addWidget(buildPurgedRow());
    stack->addWidget(buildSwitchRows());
    m_loginErrorLabel = styledLabel(QString(), TextStyle::caption, TextColor::red, this, true);
    stack->addWidget(m_loginErrorLabel);
    stack->addWidget(buildFooter());
    stack->addWidget(buildWindowButtons());

    CloudPublisher& publisher = m.publisher;
    // What the header and the active rows read of the publisher.
    for (auto signal : {&CloudPublisher::publishedConversationsChanged, &CloudPublisher::sessionStatusesChanged,
                        &CloudPublisher::xcodeDrivenSessionsChanged, &CloudPublisher::xcodeWaitingSessionsChanged}) {
        // Each of the four signals refreshes both the status line and the rows. That stays cheap
        // when nothing visible changed, because updateActive() rebuilds only if the list differs.
        connect(&publisher, signal, this, &MenuBarContent::updateStatusLine);
        connect(&publisher, signal, this, &MenuBarContent::updateActive);
    }
    // Shared projects matter to the status line alone, which names the case that nothing is
    // shared.
    connect(&publisher, &CloudPublisher::sharedProjectsChanged, this, &MenuBarContent::updateStatusLine);
    connect(&publisher, &CloudPublisher::statusChanged, this, &MenuBarContent::updateInfoLines);
    m.executorStatus.watch(this, [this] { updateInfoLines(); });
    connect(&m.attachments, &AttachmentStore::fileCountChanged, this, &MenuBarContent::updateAttachments);
    connect(&m.attachments, &AttachmentStore::totalBytesChanged, this, &MenuBarContent::updateAttachments);
    connect(&m.alwaysAllow, &AlwaysAllowStore::rulesChanged, this, &MenuBarContent::updateRules);
    connect(&publisher, &CloudPublisher::purgedCountChanged, this, &MenuBarContent::updatePurged);
    // The pause can also be ended from the iPhone, so the switch follows the publisher's signal
    // and not only its own click.
    connect(&publisher, &CloudPublisher::isPausedChanged, this, &MenuBarContent::updateSwitches);
    connect(&m.awakeKeeper, &AwakeKeeper::keepsAwakeChanged, this, &MenuBarContent::updateSwitches);
    connect(&m.updates, &UpdateChecker::stateChanged, this, &MenuBarContent::updateFooter);

    // The signals report later changes only; without this first round the labels would stay empty
    // and rows that should be hidden would show.
    updateStatusLine();
    updateActive();
    updateInfoLines();
    updateAttachments();
    updateRules();
    updatePurged();
    updateSwitches();
    updateFooter();
}

MenuBarContent::~MenuBarContent() = default;

// ---- Rows ----

QWidget* MenuBarContent::buildHeader() {
    auto* header = new QWidget(this);
    auto* stack = new QVBoxLayout(header);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    stack->addWidget(styledLabel(tr("Pontavo"), TextStyle::headline, TextColor::primary, header));
    m_statusLine = styledLabel(QString(), TextStyle::subheadline, TextColor::secondary, header);
    stack->addWidget(m_statusLine);
    return header;
}

QWidget* MenuBarContent::buildInfoLinesRow() {
    m_info = styledLabel(QString(), TextStyle::caption, TextColor::secondary, this, true);
    // With an ignored width hint a long status text cannot ask for more than the panel's width.
    m_info->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return m_info;
}

QWidget* MenuBarContent::buildAttachmentsRow() {
    auto* widget = new QWidget(this);
    auto* row = bareRow(widget);
    row->addWidget(captionSymbol(QStringLiteral("paperclip"), widget));
    m_attachmentsSummary = styledLabel(QString(), TextStyle::caption, TextColor::secondary, widget);
    row->addWidget(m_attachmentsSummary);
    row->addStretch(1);

    m_attachmentsMenu = new QMenu(widget);
    QAction* reveal = m_attachmentsMenu->addAction(tr("Im Finder zeigen"));
    m_attachmentsMenu->addSeparator();
    QAction* deleteOld = m_attachmentsMenu->addAction(tr("Älter als 7 Tage löschen"));
    QAction* deleteAll = m_attachmentsMenu->addAction(tr("Alle löschen …"));
    markDestructive(deleteAll);
    connect(reveal, &QAction::triggered, this, &MenuBarContent::revealAttachments);
    // Runs without a question, unlike deleting everything. The limit is 7 × 86,400 = 604,800
    // seconds.
    connect(deleteOld, &QAction::triggered, this, [this] { m.attachments.deleteFiles(kOldAttachmentAge); });
    connect(deleteAll, &QAction::triggered, this, &MenuBarContent::askToDeleteAllAttachments);
    trackPopup(m_attachmentsMenu);
    m_attachmentsButton = menuButton(tr("Anhänge"), m_attachmentsMenu, widget);
    row->addWidget(m_attachmentsButton);
    return widget;
}

// Without a file manager the panel says so, and where the folder is.
void MenuBarContent::revealAttachments() {
    // An error of an earlier attempt goes first, so that a message on screen belongs to the latest
    // click.
    m_revealErrorLabel->hide();
    // The opener may report a failure after the panel is gone; the guarded pointer is null by then
    // and the report is dropped.
    QPointer<QLabel> label = m_revealErrorLabel;
    m.attachments.revealInFinder([this, label](const QString& folder) {
        m.opener.open(folder, [label](const QString& why) {
            if (!label) return;
            label->setText(why);
            label->show();
        });
    });
}

void MenuBarContent::askToDeleteAllAttachments() {
    // One question at a time: a second one would count another popup and overwrite the pointer to
    // the first dialog.
    if (m_deleteAllDialog) return;
    m_confirmsDeletingAll = true;
    popupOpened();
    m_deleteAllDialog = openConfirmation(
        window(), tr("Alle Anhänge löschen?"),
        tr("Die vom iPhone empfangenen Dateien werden vom Mac entfernt. Der Agent kann sie danach nicht mehr öffnen."),
        tr("Alle löschen"), true, [this] { m.attachments.deleteFiles(std::nullopt); },
        [this] {
            // Undoes the three steps taken on opening: the flag, the pointer that blocks a second
            // question, and the popup count. Leaving one out would keep the panel believing that
            // the dialog is still open.
            m_confirmsDeletingAll = false;
            m_deleteAllDialog = nullptr;
            popupClosed();
        });
}

QWidget* MenuBarContent::buildRulesRow() {
    auto* widget = new QWidget(this);
    auto* row = bareRow(widget);
    row->addWidget(captionSymbol(QStringLiteral("checkmark.shield"), widget));
    m_rulesCount = styledLabel(QString(), TextStyle::caption, TextColor::secondary, widget);
    row->addWidget(m_rulesCount);
    row->addStretch(1);
    // Stays empty here. updateRules() fills this same menu again on every change of the rules, so
    // the button and the popup tracking are set up only once.
    m_rulesMenu = new QMenu(widget);
    trackPopup(m_rulesMenu);
    m_rulesButton = menuButton(tr("Immer erlaubt"), m_rulesMenu, widget);
    row->addWidget(m_rulesButton);
    return widget;
}

QWidget* MenuBarContent::buildPurgedRow() {
    m_purgedRow = new QWidget(this);
    auto* row = bareRow(m_purgedRow);
    row->addWidget(captionSymbol(QStringLiteral("icloud.slash"), m_purgedRow));
    m_purgedCount = styledLabel(QString(), TextStyle::caption, TextColor::secondary, m_purgedRow);
    row->addWidget(m_purgedCount);
    row->addStretch(1);
    m_republish = smallButton(tr("Wieder veröffentlichen"), m_purgedRow);
    row->addWidget(m_republish);
    // The row is not hidden here; that happens in updatePurged() once the publisher reports its
    // new count.
    connect(m_republish, &QPushButton::clicked, this, [this] { m.publisher.clearPurgedSessions(); });
    return m_purgedRow;
}

QWidget* MenuBarContent::buildSwitchRows() {
    auto* widget = new QWidget(this);
    auto* stack = new QVBoxLayout(widget);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    // Makes one switch with the shared font and adds it to the stack, so the order of the calls
    // below is the order on screen.
    const auto add = [&](const QString& text, const QString& tip) {
        auto* toggle = new Switch(text, widget);
        toggle->setFont(styledFont(toggle->font(), TextStyle::subheadline));
        toggle->setToolTip(tip);
        stack->addWidget(toggle);
        return toggle;
    };
    m_pause = add(tr("Pause"), tr("Überträgt nichts an das iPhone und sendet keine Pushes, solange du nur am Mac "
                                  "arbeitest. Das iPhone kann die Pause beenden."));
    m_keepAwake = add(tr("Mac wach halten"),
                      tr("Verhindert den Ruhezustand, damit Befehle vom iPhone ankommen. Der Bildschirm darf ausgehen."));
    m_login = add(tr("Beim Anmelden starten"), QString());
    connect(m_pause, &Switch::clicked, this, [this](bool on) {
        m.publisher.setPaused(on);
        // Read back at once: if the model did not take the new value, it may send no signal, and
        // the switch would keep showing what was clicked.
        updateSwitches();
    });
    connect(m_keepAwake, &Switch::clicked, this, [this](bool on) {
        m.awakeKeeper.setKeepsAwake(on);
        updateSwitches();
    });
    connect(m_login, &Switch::clicked, this, &MenuBarContent::setLaunchesAtLogin);
    return widget;
}

QWidget* MenuBarContent::buildFooter() {
    auto* widget = new QWidget(this);
    auto* row = bareRow(widget);
    // Set once, since the running version cannot change under a living process. Version 1.2 with
    // build 34 would read "Version 1.2 (34)".
    m_version = styledLabel(QStringLiteral("Version ") + m.updates.runningVersion() + QStringLiteral(" (") +
                                m.updates.runningBuild() + QStringLiteral(")"),
                            TextStyle::caption, TextColor::secondary, widget);
    row->addWidget(m_version);
    row->addStretch(1);
    // The spinner, the "Aktuell" label and the link share this end of the row; updateFooter()
    // shows exactly one of them.
    m_checking = new Spinner(widget, 12);
    row->addWidget(m_checking);
    m_upToDate = styledLabel(tr("Aktuell"), TextStyle::caption, TextColor::secondary, widget);
    row->addWidget(m_upToDate);
    m_checkForUpdates = linkButton(tr("Nach Updates suchen"), widget);
    row->addWidget(m_checkForUpdates);
    connect(m_checkForUpdates, &QPushButton::clicked, this, &MenuBarContent::checkForUpdates);
    return widget;
}

QWidget* MenuBarContent::buildWindowButtons() {
    auto* widget = new QWidget(this);
    auto* row = bareRow(widget);
    m_openWindow = new QPushButton(tr("Fenster öffnen"), widget);
    row->addWidget(m_openWindow);
    row->addStretch(1);
    m_quit = new QPushButton(tr("Beenden"), widget);
    row->addWidget(m_quit);
    connect(m_openWindow, &QPushButton::clicked, this, &MenuBarContent::openMainWindow);
    connect(m_quit, &QPushButton::clicked, this, [this] {
        // The callback may be unset, and calling an empty one would throw.
        if (m.quit) m.quit();
    });
    return widget;
}

// ---- Popups ----

void MenuBarContent::trackPopup(QMenu* menu) {
    // The two signals come in pairs, one on showing and one on hiding, which keeps the counter
    // balanced for menus.
    connect(menu, &QMenu::aboutToShow, this, &MenuBarContent::popupOpened);
    connect(menu, &QMenu::aboutToHide, this, &MenuBarContent::popupClosed);
}

void MenuBarContent::popupOpened() {
    // A counter and not a flag, because popups can overlap: with two open it goes 1, 2, 1, 0, and
    // the first to close does not make the panel look free of popups. The signal is sent at each
    // step, not just at the first and the last.
    ++m_openPopups;
    emit popupsChanged();
}

void MenuBarContent::popupClosed() {
    // Stops at zero. A close without a matching open would otherwise leave -1, and the next popup
    // would then count as 0, as if none were open.
    m_openPopups = qMax(0, m_openPopups - 1);
    emit popupsChanged();
}

// ---- Actions ----

void MenuBarContent::setLaunchesAtLogin(bool on) {
    try {
        // Throws when the system refuses. The two lines after it are then skipped, so an old error
        // message is cleared only by a success.
        m.loginItem.setEnabled(on);
        m_launchesAtLogin = on;
        m_loginError.reset();
    } catch (const std::exception& e) {
        // The switch shows what the system really has, not what was asked for.
        m_launchesAtLogin = m.loginItem.isEnabled();
        m_loginError = localizedText(e);
    }
    // Needed on both paths: after a failure it turns the clicked switch back to the real state and
    // shows the message, after a success it hides an earlier one.
    updateSwitches();
}

// Returns at once; progress and result reach the footer through stateChanged.
void MenuBarContent::checkForUpdates() { spawn(m.updates.check(true)); }

void MenuBarContent::openMainWindow() {
    if (m.openWindow) m.openWindow();
}

// ---- Updates from the models ----

// A line put together in code, shown as it is.
void MenuBarContent::updateStatusLine() {
    const SharedProjects& shared = m.publisher.sharedProjects();
    switch (m.publisher.overallStatus()) {
    case ZRConversation::Status::running: m_statusLine->setText(QStringLiteral("Arbeitet …")); break;
    case ZRConversation::Status::waiting: m_statusLine->setText(QStringLiteral("Wartet auf deine Antwort")); break;
    case ZRConversation::Status::idle:
        // Both lists have to be empty: a single shared folder without any project already gives
        // "Bereit".
        m_statusLine->setText(shared.projects.isEmpty() && shared.folders.isEmpty()
                                  ? QStringLiteral("Kein Projekt freigegeben")
                                  : QStringLiteral("Bereit"));
        break;
    }
}

void MenuBarContent::updateActive() {
    // The rows themselves are the record of what is shown, so no second list has to be kept in
    // step. An equal list leaves them alone and their spinners keep running; a changed order, as
    // from A, B to B, A, rebuilds them all.
    const QList<ZRConversation> active = m.publisher.activeConversations();
    QList<ZRConversation> shown;
    for (const ActiveRow* row : m_active->findChildren<ActiveRow*>(Qt::FindDirectChildrenOnly))
        shown << row->conversation();
    if (shown != active) {
        while (QLayoutItem* item = m_activeRows->takeAt(0)) {
            // Taking an item out of the layout frees neither the item nor its widget. The row is
            // deleted at once and not later, because until then it would remain a child of
            // m_active and be counted as shown by the next call.
            delete item->widget();
            delete item;
        }
        for (const ZRConversation& conversation : active) m_activeRows->addWidget(new ActiveRow(conversation, m_active));
    }
    // A hidden widget takes no place in the stack, so an empty list leaves no gap and no double
    // spacing.
    m_active->setVisible(!active.isEmpty());
}

void MenuBarContent::updateInfoLines() {
    // Each line is formatted by itself before they are joined, so a percent sign in the
    // publisher's status cannot be taken for the placeholder of the second line.
    m_info->setText(tr("iCloud: %1").arg(m.publisher.status()) + u'\n' +
                    tr("Befehle: %1").arg(m.executorStatus.text()));
}

void MenuBarContent::updateAttachments() { m_attachmentsSummary->setText(m.attachments.summary()); }

void MenuBarContent::updateRules() {
    const QList<AllowRule>& rules = m.alwaysAllow.rules();
    m_rulesCount->setText(tr("%1 Regeln").arg(rules.size()));
    // Deletes the old actions and with them their connections, so an item never acts twice after
    // several updates.
    m_rulesMenu->clear();
    if (rules.isEmpty()) {
        // Returning here also leaves out "Alle entfernen", which would have nothing to remove.
        m_rulesMenu->addAction(tr("Noch nichts"))->setEnabled(false); // a text, not a button
        return;
    }
    // Drawn in the text colour, so that red marks only the item that removes every rule.
    const QIcon trash = symbolIcon(QStringLiteral("trash"), palette().color(QPalette::WindowText));
    for (const AllowRule& rule : rules) {
        QAction* remove = m_rulesMenu->addAction(
            trash, tr("%1 – entfernen").arg(literalText(AlwaysAllowStore::ruleText(rule.tool, rule.pattern))));
        // The rule is captured by value: the loop's reference ends with this method, while the
        // menu item lives until the next update.
        connect(remove, &QAction::triggered, this, [this, rule] { m.alwaysAllow.remove(rule); });
    }
    m_rulesMenu->addSeparator();
    QAction* removeAll = m_rulesMenu->addAction(tr("Alle entfernen"));
    markDestructive(removeAll);
    connect(removeAll, &QAction::triggered, this, [this] {
        // The list is emptied before it is saved; the other way round the old rules would be
        // saved.
        m.alwaysAllow.setRules({});
        m.alwaysAllow.save();
    });
}

void MenuBarContent::updatePurged() {
    const int count = m.publisher.purgedCount();
    m_purgedCount->setText(tr("%1 aus iCloud entfernt").arg(count));
    // The focus of a row that goes would pass to the next control, the pause switch, which a
    // following Space would turn; the panel itself takes it instead.
    if (count < 1 && m_purgedRow->isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
    // Comes after the focus has been moved, since hiding a widget is what passes its focus on. At
    // a count of 1 or more the row shows and the focus stays where it is.
    m_purgedRow->setVisible(count >= 1);
}

void MenuBarContent::updateSwitches() {
    m_pause->setChecked(m.publisher.isPaused());
    m_keepAwake->setChecked(m.awakeKeeper.keepsAwake());
    // Pause and keep-awake are read from their models. The login state is the panel's own copy,
    // set by the constructor and by setLaunchesAtLogin(), since no signal of the login item is
    // connected here.
    m_login->setChecked(m_launchesAtLogin);
    m_loginErrorLabel->setText(m_loginError.value_or(QString()));
    m_loginErrorLabel->setVisible(m_loginError.has_value());
}

void MenuBarContent::updateFooter() {
    const UpdateChecker::State& state = m.updates.state();
    const bool checking = std::holds_alternative<UpdateChecker::Checking>(state);
    const bool upToDate = std::holds_alternative<UpdateChecker::UpToDate>(state);
    m_checking->setVisible(checking);
    m_upToDate->setVisible(upToDate);
    // The link covers every state other than these two, so a new check can also be started after
    // one that ended in any other way.
    m_checkForUpdates->setVisible(!checking && !upToDate);
}

} // namespace pontavo
