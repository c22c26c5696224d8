#pragma once

#include "agent/prompts/AgentDecision.h"
#include "agent/prompts/AgentPrompt.h"

#include <QMap>
#include <QWidget>

#include <functional>

class QPushButton;

namespace pontavo {

// One open prompt of the agent with its decision buttons: a question's options with
// "Antworten", a plan with "Plan freigeben", any other tool with "Erlauben"; "Ablehnen" beside
// the latter two. A fresh view per prompt, so every prompt starts with nothing chosen.
class PromptView : public QWidget {
    Q_OBJECT

public:
    PromptView(AgentPrompt prompt, std::function<void(AgentDecision)> onDecision, QWidget* parent = nullptr);

    const AgentPrompt& prompt() const { return m_prompt; }
    // Question text -> chosen option label.
    const QMap<QString, QString>& selected() const { return m_selected; }

private:
    void choose(const QString& question, const QString& label);
    void answerQuestions();
    void updateOptionButtons();
    QPushButton* addButton(QLayout* row, const QString& text, bool destructive = false);

    AgentPrompt m_prompt;
    std::function<void(AgentDecision)> m_onDecision;
    QMap<QString, QString> m_selected;
    qsizetype m_questionCount = 0;
    // (question, label, button) for each option
    QList<std::tuple<QString, QString, QPushButton*>> m_optionButtons;
    QPushButton* m_answer = nullptr;
};

} // namespace pontavo
