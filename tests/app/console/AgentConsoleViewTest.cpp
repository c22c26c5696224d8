/*
 * Operates the console's widgets the way a user would and checks what is shown and what reaches
 * the agent. Key presses and clicks are delivered directly to the widgets, so their immediate
 * effects can be checked on the next line, while anything that passes through the agent or the
 * transcript needs runUntil or settle. Prompt views are tested on their own with a callback that
 * collects decisions, and inside the console view with events handed to its model. Showing the
 * console view starts following the transcript, and hiding it stops the model.
 */
#include "app/console/AgentConsoleModel.h"
#include "app/console/AgentConsoleView.h"
#include "app/console/ConsoleFixture.h"
#include "app/console/PromptView.h"
#include "app/console/TranscriptListModel.h"
#include "support/Async.h"
#include "support/TranscriptFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QKeyEvent>
#include <QKeySequence>

using namespace pontavo;
using namespace pontavo::test;
namespace tx = pontavo::test::transcript;

namespace {

using AgentConsoleViewTest = ConsoleTest;

// Sent straight to the widget, so it needs no focus and has been handled when this returns.
void pressReturn(QWidget* widget) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
}

// One key press for each UTF-16 unit, with no key code: the line edit takes the character from the
// event's text.
void type(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(widget, &press);
    }
}

QStringList buttonTexts(const QWidget& widget) {
    QStringList out;
    for (const QPushButton* button : widget.findChildren<QPushButton*>()) out.append(button->text());
    return out;
}

// Null when no button has exactly this text. The tests use the result unchecked, and a label with
// "&" has to be given with it doubled, as the button holds it.
QPushButton* button(const QWidget& widget, const QString& text) {
    for (QPushButton* b : widget.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

QStringList labelTexts(const QWidget& widget) {
    QStringList out;
    for (const QLabel* label : widget.findChildren<QLabel*>()) out.append(label->text());
    return out;
}

// Two questions with two options each, the first marked as multiple choice. The question texts
// matter, as they become the keys of the answers.
AgentPrompt questionPrompt(const QString& id) {
    const QJsonObject input{
        {"questions",
         QJsonArray{QJsonObject{{"question", "Farbe?"},
                                {"multiSelect", true},
                                {"options", QJsonArray{QJsonObject{{"label", "Rot"}}, QJsonObject{{"label", "Blau"}}}}},
                    QJsonObject{{"question", "Größe?"},
                                {"options", QJsonArray{QJsonObject{{"label", "S"}}, QJsonObject{{"label", "L"}}}}}}}};
    return AgentPrompt{.requestID = id, .toolUseID = {}, .toolName = "AskUserQuestion",
                       .inputJSON = QJsonDocument(input).toJson(QJsonDocument::Compact)};
}

TEST_F(AgentConsoleViewTest, InputBarSendsWhatWasTypedAndSwitchesToCancelWhileBusy) {
    // The sleep holds the first turn open long enough for the test to type ahead while the agent
    // is busy.
    agentScript({"read", "sleep 300", R"(out {"type":"result","subtype":"success","is_error":false,"result":"ok"})",
                 "drain"});
    AgentConsoleView view(AgentConsoleModel::create(project, summary()));
    view.show();
    EXPECT_EQ(view.inputField()->placeholderText(), "Nachricht an den Agenten");
    EXPECT_FALSE(view.sendButton()->isEnabled());
    pressReturn(view.inputField());
    settle();
    // A message needs a dry run before its agent starts, so a count of 0 shows that nothing was
    // sent.
    EXPECT_EQ(dryRunCount(), 0); // an empty field sends nothing

    type(view.inputField(), "   ");
    EXPECT_TRUE(view.sendButton()->isEnabled()); // blanks count as text
    pressReturn(view.inputField());
    EXPECT_TRUE(view.inputField()->text().isEmpty()); // cleared at once
    EXPECT_TRUE(view.model()->isBusy());
    EXPECT_TRUE(view.cancelButton()->isVisible());
    EXPECT_EQ(view.cancelButton()->text(), "Abbrechen");
    EXPECT_FALSE(view.sendButton()->isVisible());
    ASSERT_TRUE(runUntil([&] { return agentRecord().stdinLines.size() == 1; }));
    EXPECT_TRUE(agentRecord().stdinLines[0].contains(R"("content":"   ")"));

    // The next message can be typed while the agent works; it waits for the end of the turn.
    EXPECT_TRUE(view.inputField()->isEnabled());
    type(view.inputField(), "weiter");
    pressReturn(view.inputField());
    // Return does nothing while busy: the text is neither sent nor queued, it just stays in the
    // field.
    EXPECT_EQ(view.inputField()->text(), "weiter");
    ASSERT_TRUE(runUntil([&] { return !view.model()->isBusy(); }));
    EXPECT_TRUE(view.sendButton()->isVisible());
    EXPECT_TRUE(view.sendButton()->isEnabled());
    EXPECT_FALSE(view.cancelButton()->isVisible());
    // The end of the turn does not send the waiting text by itself; that takes the second Return
    // below.
    EXPECT_EQ(agentRecord().stdinLines.size(), 1u);
    pressReturn(view.inputField());
    EXPECT_TRUE(view.inputField()->text().isEmpty());
    ASSERT_TRUE(runUntil([&] { return agentRecord().stdinLines.size() == 2; }));
    EXPECT_TRUE(agentRecord().stdinLines[1].contains(R"("content":"weiter")"));

    view.hide(); // leaving the screen stops the model and its agent
    ASSERT_TRUE(runUntil([&] { return !view.model()->hasAgent(); }));
    EXPECT_FALSE(view.model()->isFollowing());
}

TEST_F(AgentConsoleViewTest, PromptViewsOfferTheirDecisions) {
    const QByteArray bash = R"({"command":"rm -rf build"})";
    struct Case {
        // What one prompt should show and report. Each case has to set `allowDecision`, which is
        // dereferenced unchecked below.
        const char* name;
        AgentPrompt prompt;
        QString body;
        QString allowText;
        std::optional<AgentDecision> allowDecision;
    };
    // A plan shows its own text, or a fixed line when it has none; other tools show the prompt's
    // summary. The text of the allowing button depends on the tool as well.
    const std::vector<Case> cases = {
        {"permission", {"r1", {}, "Bash", bash}, AgentPrompt{"r1", {}, "Bash", bash}.summary(), "Erlauben",
         AgentDecision::allow()},
        {"plan with text", {"r2", {}, "ExitPlanMode", R"({"plan":"1. Bauen"})"}, "1. Bauen", "Plan freigeben",
         AgentDecision::allow()},
        {"plan without text", {"r3", {}, "ExitPlanMode", "{}"}, "Plan ohne Text", "Plan freigeben",
         AgentDecision::allow()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AgentDecision> decisions;
        PromptView view(c.prompt, [&](AgentDecision d) { decisions.push_back(std::move(d)); });
        EXPECT_TRUE(labelTexts(view).contains(c.body)) << labelTexts(view).join('|').toStdString();
        EXPECT_EQ(buttonTexts(view), (QStringList{c.allowText, "Ablehnen"}));
        button(view, c.allowText)->click();
        // The view does not lock itself after a decision, so the second click reports too: two
        // decisions, in the order of the clicks.
        button(view, "Ablehnen")->click();
        ASSERT_EQ(decisions.size(), 2u);
        EXPECT_EQ(decisions[0], *c.allowDecision);
        EXPECT_EQ(decisions[1], AgentDecision::deny("Der Nutzer hat abgelehnt."));
    }
}

TEST_F(AgentConsoleViewTest, QuestionsNeedOneLabelEachBeforeTheyAreAnswered) {
    std::vector<AgentDecision> decisions;
    PromptView view(questionPrompt("q1"), [&](AgentDecision d) { decisions.push_back(std::move(d)); });
    // All questions are shown together, their options in the order of the input, with one button
    // to answer them all.
    EXPECT_EQ(buttonTexts(view), (QStringList{"Rot", "Blau", "S", "L", "Antworten"}));
    QPushButton* answer = button(view, "Antworten");
    EXPECT_FALSE(answer->isEnabled());
    button(view, "Rot")->click();
    button(view, "Blau")->click(); // replaces the label, even for a multiple-choice question
    // "Rot" and "Blau" belong to the same question, so one of two is answered; "L" below answers
    // the other.
    EXPECT_FALSE(answer->isEnabled());
    button(view, "L")->click();
    EXPECT_TRUE(answer->isEnabled());
    EXPECT_TRUE(button(view, "Blau")->property("chosen").toBool());
    EXPECT_FALSE(button(view, "Rot")->property("chosen").toBool());
    answer->click();
    ASSERT_EQ(decisions.size(), 1u);
    // Both have to be there before the lines below dereference them.
    ASSERT_TRUE(decisions[0].asAllow() && decisions[0].asAllow()->updatedInput);
    // The decision carries the tool's input back with "answers" added, a map from question text to
    // chosen label.
    const QJsonObject answers = QJsonDocument::fromJson(*decisions[0].asAllow()->updatedInput).object()["answers"].toObject();
    EXPECT_EQ(answers, (QJsonObject{{"Farbe?", "Blau"}, {"Größe?", "L"}}));

    // Input that does not decode: no questions, answering adds empty answers to an object only.
    decisions.clear();
    // With no questions none is left unanswered, so the button can be pressed at once; a click on
    // a disabled one would report nothing.
    PromptView broken({"q2", {}, "AskUserQuestion", R"({"questions":"kaputt"})"},
                      [&](AgentDecision d) { decisions.push_back(std::move(d)); });
    button(broken, "Antworten")->click();
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(*decisions[0].asAllow()->updatedInput).object()["answers"].toObject(), QJsonObject{});
    decisions.clear();
    // An array has no place for an "answers" key, so the click reports no decision at all.
    PromptView notObject({"q3", {}, "AskUserQuestion", "[1]"}, [&](AgentDecision d) { decisions.push_back(std::move(d)); });
    button(notObject, "Antworten")->click();
    EXPECT_TRUE(decisions.empty());
}

// Options not chosen look like any button that can be pressed, not greyed out; the chosen one
// is pressed in and filled with the accent colour, also after a second tap on it.
TEST_F(AgentConsoleViewTest, OptionsLookPressableAndTheChosenOneIsMarked) {
    PromptView view(questionPrompt("q1"), [](AgentDecision) {});
    view.show();
    // Colours are compared with the view's own palette, so the test holds under light and dark
    // themes alike.
    const QPalette normal = view.palette();
    button(view, "Blau")->click();
    // A plain checkable button would be released by this second click; here it has to stay chosen.
    button(view, "Blau")->click();
    for (const char* name : {"Rot", "S", "L"}) {
        SCOPED_TRACE(name);
        const QPushButton* option = button(view, name);
        EXPECT_TRUE(option->isEnabled());
        EXPECT_FALSE(option->isChecked());
        // The Active group is asked for by name, so the result does not depend on whether the
        // test's window has the focus.
        EXPECT_EQ(option->palette().color(QPalette::Active, QPalette::ButtonText),
                  normal.color(QPalette::Active, QPalette::ButtonText));
        EXPECT_EQ(option->palette().color(QPalette::Active, QPalette::Button),
                  normal.color(QPalette::Active, QPalette::Button));
    }
    const QPushButton* chosen = button(view, "Blau");
    EXPECT_TRUE(chosen->isChecked());
    EXPECT_EQ(chosen->palette().color(QPalette::Active, QPalette::Button),
              normal.color(QPalette::Active, QPalette::Highlight));
    EXPECT_EQ(chosen->palette().color(QPalette::Active, QPalette::ButtonText),
              normal.color(QPalette::Active, QPalette::HighlightedText));
}

// In a button's text a single "&" marks a shortcut and vanishes from view. The label is therefore
// doubled for display only, and the answer must carry it as it came in.
TEST_F(AgentConsoleViewTest, AnOptionLabelIsShownAsItIsAndAnsweredAsItIs) {
    const QJsonObject input{{"questions", QJsonArray{QJsonObject{
                                              {"question", "Was?"},
                                              {"options", QJsonArray{QJsonObject{{"label", "Tests & Lint"}}}}}}}};
    std::vector<AgentDecision> decisions;
    PromptView view({"q1", {}, "AskUserQuestion", QJsonDocument(input).toJson(QJsonDocument::Compact)},
                    [&](AgentDecision d) { decisions.push_back(std::move(d)); });
    // The options come before "Antworten" among the buttons, so the first one is the only option.
    QPushButton* option = view.findChildren<QPushButton*>().first();
    EXPECT_TRUE(QKeySequence::mnemonic(option->text()).isEmpty()); // no shortcut made of it
    EXPECT_EQ(option->text(), "Tests && Lint");                    // drawn as "Tests & Lint"
    option->click();
    button(view, "Antworten")->click();
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(*decisions[0].asAllow()->updatedInput).object()["answers"].toObject(),
              (QJsonObject{{"Was?", "Tests & Lint"}}));
}

TEST_F(AgentConsoleViewTest, ANewPromptStartsWithNothingChosen) {
    AgentConsoleView view(AgentConsoleModel::create(project, summary()));
    view.model()->handle(AgentEvent::prompt(questionPrompt("q1")));
    // The prompt view appears within handle(). It is fetched anew for each use, since the next
    // prompt may replace it and leave an older pointer dangling.
    ASSERT_TRUE(view.promptView());
    button(*view.promptView(), "Rot")->click();
    button(*view.promptView(), "S")->click();
    EXPECT_TRUE(button(*view.promptView(), "Antworten")->isEnabled());

    // Has the same questions and labels as "q1", so a choice carried over by text would show up
    // here.
    view.model()->handle(AgentEvent::prompt(questionPrompt("q2")));
    ASSERT_TRUE(view.promptView());
    EXPECT_EQ(view.promptView()->prompt().requestID, "q2");
    EXPECT_TRUE(view.promptView()->selected().isEmpty());
    EXPECT_FALSE(button(*view.promptView(), "Antworten")->isEnabled());

    view.model()->handle(AgentEvent::promptCancelled("q2"));
    EXPECT_FALSE(view.promptView());
}

TEST_F(AgentConsoleViewTest, RowsShowEachRoleAndNoticesLast) {
    // Makes six rows: the user's text, the four parts of the assistant's message and the image
    // inside the tool result.
    tx::append(transcript,
               tx::lines({tx::user("u1", "Hallo"),
                          tx::assistant("a1", QJsonArray{tx::thinking("Überlegung"), tx::text("Antwort"),
                                                         tx::toolUse("t1", "Write", {{"file_path", "/p/src/Datei.swift"},
                                                                                     {"content", ""}}),
                                                         tx::toolUse("t2", "Bash", {{"command", "ls"}})}),
                          tx::user("i1", QJsonArray{tx::toolResult("t2", QJsonArray{tx::imageElement("\x89PNG")})})}));
    auto model = AgentConsoleModel::create(project, summary());
    TranscriptListModel rows(model);
    model->startFollowingTranscript();
    // The items have to be in first: the notice added next is then row 6, behind items 0 to 5.
    ASSERT_TRUE(runUntil([&] { return rows.rowCount() >= 6; }));
    model->handle(AgentEvent::finished(true, "kaputt"));

    using Kind = TranscriptListModel::RowKind;
    QList<std::pair<Kind, QString>> shown;
    for (int row = 0; row < rows.rowCount(); ++row) {
        const QModelIndex index = rows.index(row);
        shown.append({Kind(index.data(TranscriptListModel::KindRole).toInt()), index.data().toString()});
    }
    // Six items and one notice; checked first, as the lines below index up to 6.
    ASSERT_EQ(shown.size(), 7);
    EXPECT_EQ(shown[0], std::pair(Kind::user, QString("Hallo")));
    EXPECT_EQ(shown[1], std::pair(Kind::thinking, QString("Überlegung")));
    EXPECT_EQ(shown[2], std::pair(Kind::assistant, QString("Antwort")));
    // A file change shows the file's name without its folders: "/p/src/Datei.swift" becomes
    // "Datei.swift".
    EXPECT_EQ(shown[3], std::pair(Kind::fileChange, QString("Datei.swift")));
    EXPECT_EQ(shown[4].first, Kind::tool);
    EXPECT_EQ(shown[5], std::pair(Kind::image, QString("Bild"))); // not the item's own text
    EXPECT_NE(model->items().at(5).text, "Bild");
    EXPECT_EQ(shown[6], std::pair(Kind::notice, QString("FEHLER: kaputt")));
    // The written content is empty, so no lines are added and none removed.
    EXPECT_EQ(rows.index(3).data(TranscriptListModel::AddedTextRole).toString(), "+0");
    // The sign is U+2212, the minus as wide as a plus, and not the hyphen on the keyboard.
    EXPECT_EQ(rows.index(3).data(TranscriptListModel::RemovedTextRole).toString(), "\u22120");
    runTask(model->stop());
}

TEST_F(AgentConsoleViewTest, ANewBatchScrollsToTheLastItem) {
    ManualClock clock;
    QByteArray many;
    // Sixty lines are far more than fit into the 300 pixels given below, so the list has to
    // scroll.
    for (int i = 0; i < 60; ++i) many += tx::user(QString("u%1").arg(i), QString("Zeile %1").arg(i)).json();
    tx::append(transcript, many);
    // On the manual clock, which is never moved here, the follower rests after its first look, so
    // no later batch can move the bar.
    AgentConsoleView view(AgentConsoleModel::create(project, summary(), clock));
    view.resize(400, 300);
    view.show();
    ASSERT_TRUE(runUntil([&] { return view.model()->items().size() == 60; }));
    settle();
    QScrollBar* bar = view.transcriptList()->verticalScrollBar();
    // With nothing to scroll, value and maximum would both be 0 and the next check would pass
    // without meaning anything.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    // Back to the top, where any unwanted scrolling would be visible.
    bar->setValue(0);
    view.model()->handle(AgentEvent::finished(true, "Hinweis")); // a notice alone does not scroll
    settle();
    EXPECT_EQ(bar->value(), 0);
    // Hiding stops the model, and the settle lets that finish while the view and the clock still
    // exist.
    view.hide();
    settle();
}

TEST_F(AgentConsoleViewTest, ItemsArrivingAfterANoticeGetTheirOwnHeightsAndLineBreaks) {
    ManualClock clock;
    AgentConsoleView view(AgentConsoleModel::create(project, summary(), clock));
    view.resize(400, 300);
    view.show();
    view.model()->handle(AgentEvent::finished(true, "kaputt"));
    settle();
    QListView* list = view.transcriptList();
    // The height of a single line, measured while the notice is still alone in row 0; the checks
    // below use it as their unit.
    const int noticeHeight = list->visualRect(list->model()->index(0, 0)).height();
    ASSERT_GT(noticeHeight, 0);

    // The item goes in above the notice, which moves down one row; its four lines are four.
    tx::append(transcript, tx::lines({tx::user("u1", "eins\nzwei\ndrei\nvier")}));
    // The first read runs in the background: only once the console sleeps until its next look
    // does moving the clock on wake it.
    ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() > 0; }));
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(runUntil([&] { return view.model()->items().size() == 1; }));
    settle();
    // Items stand before notices whenever they arrive, so the notice is now in row 1.
    EXPECT_EQ(list->model()->index(1, 0).data().toString(), "FEHLER: kaputt");
    // Four lines must exceed three notice heights. That fails if the line breaks are lost, or if
    // row 0 keeps the height measured for the notice that was there before.
    EXPECT_GT(list->visualRect(list->model()->index(0, 0)).height(), 3 * noticeHeight);
    // The notice takes its own height along to row 1 and does not get that of the new item.
    EXPECT_EQ(list->visualRect(list->model()->index(1, 0)).height(), noticeHeight);
    view.hide();
    settle();
}

} // namespace
