/*
 * Builds the widget for one agent prompt and turns its button clicks into an AgentDecision for the
 * callback. The constructor picks the layout from the tool name: options per question with an
 * answer button, or a text with allow and deny. In the question layout a click on an option
 * records its label in `m_selected` and restyles the buttons; the answer button then sends those
 * choices through `answeredInput` as an allow. In the other layout both buttons call the callback
 * directly. The widget never closes itself: its owner removes it once the prompt is no longer
 * pending.
 */
#include "app/console/PromptView.h"

#include "app/widgets/Controls.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pontavo {

namespace {

const QString kDenied = QStringLiteral("Der Nutzer hat abgelehnt.");

// Scales its own copy, so the widget's font stays as it is: 13 pt becomes 12.09 pt.
QFont calloutFont(QFont base) {
    base.setPointSizeF(base.pointSizeF() * 0.93);
    return base;
}

QLabel* wrappingLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    // Without this QLabel guesses the format, and agent text that looks like markup would be
    // rendered instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The first `maxLines` lines of the label's text, as the label would wrap them.
void limitLines(QLabel* label, int maxLines) {
    // Caps only the height and leaves the text whole: at a line spacing of 15 pixels, 12 lines
    // give 182.
    label->setMaximumHeight(QFontMetrics(label->font()).lineSpacing() * maxLines + 2);
}

} // namespace

PromptView::PromptView(AgentPrompt prompt, std::function<void(AgentDecision)> onDecision, QWidget* parent)
    : QWidget(parent), m_prompt(std::move(prompt)), m_onDecision(std::move(onDecision)) {
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(8);
    stack->setContentsMargins(0, 0, 0, 0);

    if (m_prompt.toolName == QLatin1String("AskUserQuestion")) {
        // Input that cannot be decoded counts as having no questions, which leaves just the answer
        // button.
        const std::optional<AgentPrompt::Input> input = AgentPrompt::Input::decode(m_prompt.inputJSON);
        const std::vector<AgentQuestion> questions = input ? input->questions : std::vector<AgentQuestion>{};
        m_questionCount = qsizetype(questions.size());
        for (const AgentQuestion& question : questions) {
            auto* title = wrappingLabel(question.question, this);
            QFont bold = title->font();
            bold.setBold(true);
            title->setFont(bold);
            stack->addWidget(title);
            auto* options = new QHBoxLayout;
            options->setSpacing(6);
            for (const AgentQuestion::Option& option : question.options) {
                QPushButton* button = addButton(options, literalText(option.label));
                button->setCheckable(true);
                // The click handler needs copies: `questions` is a local that is gone when the
                // constructor returns.
                const QString text = question.question;
                const QString label = option.label;
                connect(button, &QPushButton::clicked, this, [this, text, label] { choose(text, label); });
                m_optionButtons.append({text, label, button});
            }
            options->addStretch();
            stack->addLayout(options);
        }
        auto* row = new QHBoxLayout;
        m_answer = addButton(row, tr("Antworten"));
        row->addStretch();
        stack->addLayout(row);
        connect(m_answer, &QPushButton::clicked, this, &PromptView::answerQuestions);
        updateOptionButtons();
        return;
    }

    const bool plan = m_prompt.toolName == QLatin1String("ExitPlanMode");
    QLabel* body = wrappingLabel(plan ? m_prompt.planText().value_or(QStringLiteral("Plan ohne Text")) : m_prompt.summary(),
                                 this);
    if (plan) {
        // The font has to be set before `limitLines`, which measures the label's current font.
        body->setFont(calloutFont(font()));
        limitLines(body, 12);
    } else {
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The system's fixed font brings a size of its own, so the callout size is put on it.
        mono.setPointSizeF(calloutFont(font()).pointSizeF());
        body->setFont(mono);
    }
    stack->addWidget(body);
    auto* row = new QHBoxLayout;
    QPushButton* allow = addButton(row, plan ? QStringLiteral("Plan freigeben") : QStringLiteral("Erlauben"));
    QPushButton* deny = addButton(row, tr("Ablehnen"), /*destructive=*/true);
    row->addStretch();
    stack->addLayout(row);
    connect(allow, &QPushButton::clicked, this, [this] { m_onDecision(AgentDecision::allow()); });
    connect(deny, &QPushButton::clicked, this, [this] { m_onDecision(AgentDecision::deny(kDenied)); });
}

// The button belongs to this widget from the start, as `row` may not be part of the widget's
// layout yet. With auto-default off, Enter in a surrounding dialog does not press it.
QPushButton* PromptView::addButton(QLayout* row, const QString& text, bool destructive) {
    auto* button = new QPushButton(text, this);
    button->setAutoDefault(false);
    if (destructive) {
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, QColor(0xd3, 0x2f, 0x2f));
        button->setPalette(palette);
    }
    row->addWidget(button);
    return button;
}

// One label is kept per question text: choosing "A" and then "B" leaves "B", and the map still has
// one entry.
void PromptView::choose(const QString& question, const QString& label) {
    m_selected.insert(question, label);
    updateOptionButtons();
}

void PromptView::updateOptionButtons() {
    for (const auto& [question, label, button] : m_optionButtons) {
        // A missing question yields an empty string, so `contains` keeps an option with an empty
        // label from looking chosen before a choice was made.
        const bool chosen = m_selected.value(question) == label && m_selected.contains(question);
        // Unchosen options look like any button that can be pressed; the chosen one is pressed
        // in, filled with the accent colour.
        QPalette palette = this->palette();
        if (chosen) {
            palette.setColor(QPalette::Button, palette.color(QPalette::Highlight));
            palette.setColor(QPalette::ButtonText, palette.color(QPalette::HighlightedText));
        }
        button->setPalette(palette);
        // A click has already toggled the checkable button. Setting the state again keeps a chosen
        // option pressed in when it is clicked twice, and releases the one chosen before.
        button->setChecked(chosen);
        button->setProperty("chosen", chosen);
    }
    // With two questions, one choice gives 1 >= 2 and the button stays off; the second turns it
    // on. Without questions it is on at once.
    if (m_answer) m_answer->setEnabled(m_selected.size() >= m_questionCount);
}

void PromptView::answerQuestions() {
    QByteArray input;
    try {
        input = m_prompt.answeredInput(m_selected);
    } catch (const std::exception&) {
        return; // the input is no JSON object: nothing to answer with
    }
    // Called outside the `try`, so an exception from the callback is not swallowed as bad input.
    m_onDecision(AgentDecision::allow(input));
}

} // namespace pontavo
