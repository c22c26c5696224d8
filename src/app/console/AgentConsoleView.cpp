#include "app/console/AgentConsoleView.h"

#include "app/Symbols.h"
#include "app/console/AgentConsoleModel.h"
#include "app/console/PromptView.h"
#include "app/console/TranscriptListModel.h"
#include "app/console/TranscriptRowDelegate.h"
#include "platform/async/Spawn.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace pontavo {

AgentConsoleView::AgentConsoleView(std::shared_ptr<AgentConsoleModel> model, QWidget* parent)
    : QWidget(parent), m_model(std::move(model)) {
    setWindowTitle(m_model->session().title);
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(0);
    stack->setContentsMargins(0, 0, 0, 0);

    m_rows = new TranscriptListModel(m_model, this);
    m_list = new QListView(this);
    m_list->setModel(m_rows);
    m_list->setItemDelegate(new TranscriptRowDelegate(m_list));
    m_list->setResizeMode(QListView::Adjust);
    m_list->setUniformItemSizes(false);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked);
    m_list->setFrameShape(QFrame::NoFrame);
    stack->addWidget(m_list, 1);

    m_promptArea = new QWidget(this);
    auto* promptStack = new QVBoxLayout(m_promptArea);
    promptStack->setContentsMargins(0, 0, 0, 0);
    promptStack->setSpacing(0);
    auto* promptPad = new QWidget(m_promptArea);
    m_promptBox = new QVBoxLayout(promptPad);
    m_promptBox->setContentsMargins(12, 12, 12, 12);
    promptStack->addWidget(promptPad);
    auto* divider = new QFrame(m_promptArea);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    promptStack->addWidget(divider);
    m_promptArea->hide();
    stack->addWidget(m_promptArea);

    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 12, 12, 12);
    m_input = new QLineEdit(bar);
    m_input->setPlaceholderText(tr("Nachricht an den Agenten"));
    row->addWidget(m_input, 1);
    m_send = new QPushButton(tr("Senden"), bar);
    // A click leaves the focus in the field, so the next message can be typed at once.
    m_send->setFocusPolicy(Qt::TabFocus);
    row->addWidget(m_send);
    m_cancel = new QPushButton(tr("Abbrechen"), bar);
    m_cancel->setIcon(symbolIcon(QStringLiteral("stop.fill"), QColor(0xd3, 0x2f, 0x2f)));
    m_cancel->setFocusPolicy(Qt::TabFocus);
    row->addWidget(m_cancel);
    stack->addWidget(bar);
    setTabOrder(m_input, m_send);

    connect(m_input, &QLineEdit::returnPressed, this, &AgentConsoleView::submit);
    connect(m_input, &QLineEdit::textChanged, this, &AgentConsoleView::updateSendEnabled);
    connect(m_send, &QPushButton::clicked, this, &AgentConsoleView::submit);
    connect(m_cancel, &QPushButton::clicked, this, [model = m_model] { spawn(model->cancel()); });
    connect(m_model.get(), &AgentConsoleModel::busyChanged, this, &AgentConsoleView::updateBusy);
    connect(m_model.get(), &AgentConsoleModel::pendingPromptChanged, this, &AgentConsoleView::updatePrompt);
    connect(m_model.get(), &AgentConsoleModel::itemsAppended, this, &AgentConsoleView::itemsAppended);

    if (!m_model->items().isEmpty()) m_lastItemID = m_model->items().last().id;
    updateBusy();
    updatePrompt();
}

AgentConsoleView::~AgentConsoleView() = default;

// A minimized window hides and shows its widgets spontaneously: the console stays on screen
// then, so its agent keeps working and the transcript is not read in again.
void AgentConsoleView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) m_model->startFollowingTranscript();
}

void AgentConsoleView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) spawn(m_model->stop());
}

void AgentConsoleView::submit() {
    const QString text = m_input->text();
    if (text.isEmpty() || m_model->isBusy()) return;
    m_input->clear();
    spawn(m_model->send(text));
}

// The field stays open while the agent works, so the next message can be typed ahead (it is
// sent once the turn has ended), and the keys typed stay in it: a disabled field would pass the
// focus on to a button that the next Space presses.
void AgentConsoleView::updateBusy() {
    const bool busy = m_model->isBusy();
    m_send->setVisible(!busy);
    m_cancel->setVisible(busy);
    updateSendEnabled();
    if (isVisible()) m_input->setFocus();
}

void AgentConsoleView::updateSendEnabled() { m_send->setEnabled(!m_input->text().isEmpty()); }

void AgentConsoleView::updatePrompt() {
    const std::optional<AgentPrompt>& pending = m_model->pendingPrompt();
    if (m_prompt && (!pending || pending->requestID != m_prompt->prompt().requestID)) {
        // A decision button that goes away with its prompt hands the focus back to the field.
        const bool hadFocus = m_prompt->isAncestorOf(QApplication::focusWidget());
        delete m_prompt;
        m_prompt = nullptr;
        if (hadFocus) m_input->setFocus();
    }
    if (pending && !m_prompt) {
        std::weak_ptr<AgentConsoleModel> weak = m_model;
        m_prompt = new PromptView(*pending, [weak](AgentDecision decision) {
            if (const auto model = weak.lock()) spawn(model->answer(std::move(decision)));
        });
        m_promptBox->addWidget(m_prompt);
    }
    m_promptArea->setVisible(m_prompt != nullptr);
}

void AgentConsoleView::itemsAppended() {
    if (m_model->items().isEmpty()) return;
    const QString last = m_model->items().last().id;
    if (last == m_lastItemID) return;
    m_lastItemID = last;
    m_list->scrollTo(m_rows->index(m_rows->itemCount() - 1), QAbstractItemView::PositionAtBottom);
}

} // namespace pontavo
