#pragma once

#include <QWidget>

#include <memory>

class QFrame;
class QLineEdit;
class QListView;
class QPushButton;
class QVBoxLayout;

namespace pontavo {

class AgentConsoleModel;
class PromptView;
class TranscriptListModel;

// Shows one console model: the transcript as it grows with the notices after it, the pending
// prompt with its decision buttons, and the input bar. Coming on screen starts following the
// transcript; leaving it stops the model (and so its agent). Keeps its model for its whole life.
class AgentConsoleView : public QWidget {
    Q_OBJECT

public:
    explicit AgentConsoleView(std::shared_ptr<AgentConsoleModel> model, QWidget* parent = nullptr);
    ~AgentConsoleView() override;

    const std::shared_ptr<AgentConsoleModel>& model() const { return m_model; }

    QListView* transcriptList() const { return m_list; }
    QLineEdit* inputField() const { return m_input; }
    QPushButton* sendButton() const { return m_send; }
    QPushButton* cancelButton() const { return m_cancel; }
    PromptView* promptView() const { return m_prompt; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void submit();
    void updateBusy();
    void updateSendEnabled();
    void updatePrompt();
    void itemsAppended();

    std::shared_ptr<AgentConsoleModel> m_model;
    TranscriptListModel* m_rows = nullptr;
    QListView* m_list = nullptr;
    QVBoxLayout* m_promptBox = nullptr;
    QWidget* m_promptArea = nullptr;
    PromptView* m_prompt = nullptr;
    QLineEdit* m_input = nullptr;
    QPushButton* m_send = nullptr;
    QPushButton* m_cancel = nullptr;
    QString m_lastItemID;
};

} // namespace pontavo
