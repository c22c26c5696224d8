/*
 * Drives the session list window through its widgets: loading and merging scans, sharing projects
 * and folders, keyboard order, and the change between list and agent console. The view gets a
 * scripted scan and a test clock, so a reload stays open until the test finishes that scan by its
 * number, and timed reloads come when the clock is advanced. Results pass from the scan into
 * SessionListModel, which the tests read as text with rows(). The console tests run a scripted
 * agent and check both the window and the agent's record. settle() lets queued work run before a
 * result is read.
 */
#include "app/AppFixture.h"
#include "app/console/AgentConsoleModel.h"
#include "app/console/AgentConsoleView.h"
#include "app/sessions/SessionListModel.h"
#include "app/sessions/SessionListView.h"
#include "app/widgets/Switch.h"
#include "platform/async/Spawn.h"
#include "support/Async.h"
#include "support/TranscriptFixture.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QTreeView>

using namespace pontavo;
using namespace pontavo::test;

namespace {

using Kind = SessionListModel::Kind;

// The section title comes from the last part of the path: "/p/A" appears as "[A]".
ProjectSummary projectOf(const QString& path, QList<SessionSummary> sessions) {
    return ProjectSummary{.path = path, .sessions = std::move(sessions)};
}

// The list as text, one entry per row: sections as "[name]", rows indented.
QStringList rows(const SessionListModel& model) {
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex section = model.index(row, 0);
        out << "[" + section.data().toString() + "]";
        // The model has two levels: top rows are sections, and a section's children are its
        // folders or sessions.
        for (int at = 0; at < model.rowCount(section); ++at) out << "  " + model.index(at, 0, section).data().toString();
    }
    return out;
}

// Sends both halves of a key press: Space toggles a button on release, while Return in a line edit
// acts on the press. The event carries no text, so this suits command keys, not typing. The widget
// must outlive the press, because the release goes to the same pointer.
void press(QWidget* widget, Qt::Key key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &up);
}

class SessionListViewTest : public AppTest {
protected:
    // The view is returned hidden, and no scan starts before show(). The fixed size gives the
    // layout tests known room.
    std::unique_ptr<SessionListView> makeView() {
        auto view = std::make_unique<SessionListView>(*publisher, StatusLine::of(executorStatus), folderChooser, clock,
                                                      scans.function());
        view->resize(600, 480);
        return view;
    }

    ScriptedScan scans;
};

TEST_F(SessionListViewTest, EmptyStateOnlyWhenAScanFoundNothing) {
    // Before the first show nothing has been scanned, so the view is not loading yet.
    auto view = makeView();
    EXPECT_FALSE(view->isLoading());
    view->show();
    ASSERT_EQ(scans.started(), 1); // the first reload comes at once
    EXPECT_TRUE(view->isLoading());
    EXPECT_FALSE(view->emptyState()->isVisible()); // nothing over the list while the scan runs
    scans.finish(0, {});
    EXPECT_FALSE(view->isLoading());
    EXPECT_TRUE(view->emptyState()->isVisible());
    EXPECT_TRUE(view->emptyState()->findChildren<QLabel*>().size() == 2);
    EXPECT_EQ(view->emptyState()->findChildren<QLabel*>()[1]->text(), "Keine Sessions gefunden");

    publisher->addSharedFolder("/Users/ich/Code"); // a shared folder alone is no project
    settle();
    EXPECT_TRUE(view->emptyState()->isVisible());
    // spawn starts the reload without waiting for it; waiting would never end, as the scan is
    // finished only in the next statement.
    spawn(view->reload());
    scans.finishLast({projectOf("/p/A", {session("a1", "Erste")})});
    EXPECT_FALSE(view->emptyState()->isVisible());
    // The shared folders form the first section, above the projects.
    EXPECT_EQ(rows(*view->model()), (QStringList{"[Freigegebene Ordner]", "  /Users/ich/Code", "[A]", "  Erste"}));
}

TEST_F(SessionListViewTest, ReloadsEveryTenSecondsOnlyWhileTheListIsShown) {
    auto view = makeView();
    view->show();
    scans.finish(0, {projectOf("/p/A", {session("a1", "Erste")})});
    // 9 seconds are too few and one more makes 10, which pins the interval from both sides.
    clock.advance(std::chrono::seconds(9));
    settle();
    EXPECT_EQ(scans.started(), 1);
    clock.advance(std::chrono::seconds(1));
    settle();
    EXPECT_EQ(scans.started(), 2);
    scans.finish(1, {projectOf("/p/A", {session("a1", "Erste")})});

    // Hiding stops the reloads altogether: 30 seconds, enough for three, start none, and the next
    // show starts one without waiting for the interval.
    view->hide();
    clock.advance(std::chrono::seconds(30));
    settle();
    EXPECT_EQ(scans.started(), 2);
    view->show();
    EXPECT_EQ(scans.started(), 3); // back on screen: at once
    scans.finish(2, {});

    // A console in the window hides the list: no reloads behind it.
    view->openSession("/p/A", session("a1", "Erste"));
    clock.advance(std::chrono::seconds(30));
    settle();
    EXPECT_EQ(scans.started(), 3);
    // Returning to the list counts as showing it again, so the fourth scan starts at once.
    view->showList();
    EXPECT_EQ(scans.started(), 4);
}

TEST_F(SessionListViewTest, ReloadMergesInPlaceKeepingSelectionScrollAndRowWidgets) {
    auto view = makeView();
    // Low enough that 33 session rows and headers need scrolling; otherwise the scroll position
    // would prove nothing.
    view->resize(600, 200);
    view->show();
    QList<SessionSummary> many;
    for (int i = 0; i < 30; ++i) many << session(QString("b%1").arg(i), QString("Sitzung %1").arg(i), i);
    scans.finish(0, {projectOf("/p/A", {session("a1", "Erste"), session("a2", "Zweite")}), projectOf("/p/B", many)});
    SessionListModel& model = *view->model();
    QTreeView& list = *view->list();

    // A plain model index is not kept up to date when rows move, so it is looked up again by
    // session id after each reload.
    const QModelIndex chosen = model.sessionRow("b20");
    list.setCurrentIndex(chosen);
    list.scrollTo(chosen, QAbstractItemView::PositionAtCenter);
    settle();
    const int scroll = list.verticalScrollBar()->value();
    ASSERT_GT(scroll, 0);
    // The pointers are kept to check later that the same switches are still in place, not new ones
    // that look alike.
    Switch* switchOfA = view->shareSwitch("/p/A");
    Switch* switchOfB = view->shareSwitch("/p/B");
    ASSERT_TRUE(switchOfA && switchOfB);
    // A reset would also yield the right rows in the end but drop selection and row widgets, so
    // resets are counted and must stay at 0.
    int resets = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });

    // A title changes, a session below goes, a project comes at the end.
    many[25].title = "Umbenannt";
    // Both changes lie below the selected b20, at b25 and b28, so the rows above it keep their
    // height and the scroll value must be the same.
    many.removeAt(28);
    spawn(view->reload());
    scans.finishLast({projectOf("/p/A", {session("a1", "Erste"), session("a2", "Zweite")}), projectOf("/p/B", many),
                      projectOf("/p/C", {session("c1", "Neu")})});
    QStringList expected{"[A]", "  Erste", "  Zweite", "[B]"};
    for (const SessionSummary& s : many) expected << "  " + s.title;
    expected << "[C]" << "  Neu";
    EXPECT_EQ(rows(model), expected);
    EXPECT_EQ(list.verticalScrollBar()->value(), scroll);
    EXPECT_EQ(list.currentIndex(), model.sessionRow("b20"));
    EXPECT_EQ(list.selectionModel()->selectedIndexes(), QModelIndexList{model.sessionRow("b20")});
    EXPECT_EQ(view->shareSwitch("/p/B"), switchOfB); // the same header, not a new one
    EXPECT_NE(view->shareSwitch("/p/C"), nullptr);

    // Newest activity first: A moves behind B and loses a session; rows move, nothing is rebuilt.
    spawn(view->reload());
    // B now comes first, A has lost a1, and C is missing from the result, so its switch must be
    // gone. The scroll value is not compared here, because rows above b20 have moved away.
    scans.finishLast({projectOf("/p/B", many), projectOf("/p/A", {session("a2", "Zweite")})});
    expected = QStringList{"[B]"};
    for (const SessionSummary& s : many) expected << "  " + s.title;
    expected << "[A]" << "  Zweite";
    EXPECT_EQ(rows(model), expected);
    EXPECT_EQ(list.currentIndex(), model.sessionRow("b20"));
    EXPECT_EQ(view->shareSwitch("/p/A"), switchOfA);
    EXPECT_EQ(view->shareSwitch("/p/B"), switchOfB);
    EXPECT_EQ(view->shareSwitch("/p/C"), nullptr);
    EXPECT_EQ(resets, 0);
}

TEST_F(SessionListViewTest, AScanThatEndsAfterALaterOneIsDropped) {
    auto view = makeView();
    view->show();                 // scan 0, from the refresh loop
    spawn(view->reload());        // scan 1, from "Neu laden"
    ASSERT_EQ(scans.started(), 2);
    // The later scan's result is shown at once, without waiting for the earlier one.
    scans.finish(1, {projectOf("/p/Neu", {session("n", "Neu")})});
    EXPECT_TRUE(view->isLoading()); // the older scan still runs
    // The result of scan 0 is thrown away, so "Neu" stays, but its end still counts for
    // isLoading(), which turns false only when both scans are over.
    scans.finish(0, {projectOf("/p/Alt", {session("a", "Alt")})});
    EXPECT_FALSE(view->isLoading());
    EXPECT_EQ(rows(*view->model()), (QStringList{"[Neu]", "  Neu"}));
}

// A long project name ends in "…" before its switch, and shows whole again when there is room.
TEST_F(SessionListViewTest, LongProjectNamesAreElidedBeforeTheirSwitch) {
    const QString name = "Ein-sehr-langer-Projektname-der-nicht-in-die-Zeile-passt-Weltraumbahnhof-Verwaltung";
    const QString path = "/p/" + name;
    auto view = makeView();
    view->resize(560, 420);
    view->show();
    scans.finish(0, {projectOf(path, {session("a", "A")})});
    settle();
    Switch* share = view->shareSwitch(path);
    ASSERT_NE(share, nullptr);
    auto* label = share->parentWidget()->findChild<QLabel*>("projectName");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().endsWith(QString(u'…'))) << label->text().toStdString();
    // Without its last character, the "…", the text must be the untouched beginning of the name.
    EXPECT_TRUE(name.startsWith(label->text().chopped(1)));
    // Measured by the width of the text itself, since a label's box can be narrower than its text
    // and cut it off unnoticed.
    EXPECT_LE(label->geometry().left() + label->fontMetrics().horizontalAdvance(label->text()),
              share->geometry().left());
    EXPECT_EQ(label->toolTip(), path);

    // The full name has to come back, so the label may not elide from its already shortened text.
    view->resize(1900, 420);
    settle();
    EXPECT_EQ(label->text(), name);
}

TEST_F(SessionListViewTest, ShareSwitchesFollowProjectsAndFolders) {
    // Shared before the view is made, so App lies in a shared folder from the first scan on, while
    // Other lies outside.
    publisher->addSharedFolder("/Users/ich/Code");
    auto view = makeView();
    view->show();
    scans.finish(0, {projectOf("/Users/ich/Code/App", {session("a", "App")}), projectOf("/Users/ich/Other", {session("o", "O")})});

    Switch* inFolder = view->shareSwitch("/Users/ich/Code/App");
    Switch* alone = view->shareSwitch("/Users/ich/Other");
    ASSERT_TRUE(inFolder && alone);
    EXPECT_EQ(inFolder->text(), "Auf iPhone freigeben");
    // A project shared through its folder shows as on but cannot be switched off alone; the
    // tooltip gives the reason.
    EXPECT_TRUE(inFolder->isChecked());
    EXPECT_FALSE(inFolder->isEnabled());
    EXPECT_EQ(inFolder->toolTip(), "Freigegeben über einen Ordner");
    EXPECT_FALSE(alone->isChecked());
    EXPECT_TRUE(alone->isEnabled());
    EXPECT_EQ(alone->toolTip(), "");

    // Space on the focused switch shares the project at once, without a scan.
    alone->setFocus();
    // Space switches it on and the click below switches it off, each time written through to the
    // publisher.
    press(alone, Qt::Key_Space);
    EXPECT_TRUE(publisher->sharedProjects().projects.contains("/Users/ich/Other"));
    EXPECT_TRUE(alone->isChecked());
    alone->click();
    EXPECT_FALSE(publisher->sharedProjects().projects.contains("/Users/ich/Other"));
    EXPECT_EQ(scans.started(), 1);

    // Removing the folder frees the switch, which then shows the project's own state (off).
    QToolButton* remove = view->removeFolderButton("/Users/ich/Code");
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->accessibleName(), "Freigabe des Ordners beenden");
    // settle() lets the list take up the removal. The project's switch survives it, so the pointer
    // from above can still be read.
    remove->click();
    settle();
    EXPECT_TRUE(publisher->sharedProjects().folders.isEmpty());
    EXPECT_TRUE(inFolder->isEnabled());
    EXPECT_FALSE(inFolder->isChecked());
    EXPECT_EQ(inFolder->toolTip(), "");
    EXPECT_EQ(view->model()->index(0, 0).data().toString(), "App"); // the folder section is gone
}

TEST_F(SessionListViewTest, TabGoesThroughToolbarListAndSwitchesFromTopToBottom) {
    publisher->addSharedFolder("/f");
    auto view = makeView();
    view->show();
    // Keyboard focus needs an active window; without it focusWidget() would not follow the Tab
    // presses.
    view->activateWindow();
    scans.finish(0, {projectOf("/p/A", {session("a", "A")}), projectOf("/p/B", {session("b", "B")})});
    // B becomes the newest: its header moves above A's, and Tab follows the rows.
    spawn(view->reload());
    // The first result had A above B, so a tab order fixed when the headers were created would
    // visit A first.
    scans.finishLast({projectOf("/p/B", {session("b", "B")}), projectOf("/p/A", {session("a", "A")})});
    // The list itself comes first, then the folder's remove button, then the switches by row.
    QList<QWidget*> expected{view->list(), view->removeFolderButton("/f"), view->shareSwitch("/p/B"),
                             view->shareSwitch("/p/A")};
    view->list()->setFocus();
    QList<QWidget*> visited{QApplication::focusWidget()};
    // Four stops need three presses, each sent to whichever widget holds the focus at that moment.
    for (int i = 0; i < 3; ++i) {
        press(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget();
    }
    EXPECT_EQ(visited, expected);
}

TEST_F(SessionListViewTest, FolderChooserSharesEveryChosenFolderAndNothingWhenCancelled) {
    auto view = makeView();
    view->show();
    scans.finish(0, {});
    view->shareFoldersAction()->trigger();
    ASSERT_TRUE(folderChooser.isOpen());
    EXPECT_EQ(folderChooser.parents.back(), view.get());
    EXPECT_EQ(folderChooser.requests.back().acceptLabel, "Freigeben");
    EXPECT_EQ(folderChooser.requests.back().message,
              "Wähle einen Ordner, der deine Projekte enthält. Alle Projekte darin stehen dem iPhone zur Verfügung.");
    EXPECT_TRUE(folderChooser.requests.back().multiple);
    // An empty answer stands for cancelling and must leave the shared folders as they were.
    folderChooser.answer({});
    EXPECT_TRUE(publisher->sharedProjects().folders.isEmpty());

    view->shareFoldersAction()->trigger();
    // Answered out of order; folders and rows come out sorted by path: /a, /m, /z.
    folderChooser.answer({"/z/Drei", "/a/Eins", "/m/Zwei"});
    settle();
    EXPECT_EQ(publisher->sharedProjects().folders, (QStringList{"/a/Eins", "/m/Zwei", "/z/Drei"}));
    EXPECT_EQ(rows(*view->model()),
              (QStringList{"[Freigegebene Ordner]", "  /a/Eins", "  /m/Zwei", "  /z/Drei"}));
    EXPECT_NE(view->removeFolderButton("/m/Zwei"), nullptr);
    EXPECT_EQ(scans.started(), 1); // no reload follows
}

TEST_F(SessionListViewTest, FooterShowsBothStatusesAndFollowsTheExecutor) {
    auto view = makeView();
    EXPECT_EQ(view->footer()->text(), "iCloud: Noch nichts veröffentlicht · Befehle: Bereit");
    // The footer follows directly, without a reload or settle().
    executorStatus.setStatus("Befehl ausgeführt");
    EXPECT_EQ(view->footer()->text(), "iCloud: Noch nichts veröffentlicht · Befehle: Befehl ausgeführt");

    // One text with the two statuses as its values; they themselves are shown as they are.
    BracketingTranslator translator;
    executorStatus.setStatus("Bereit");
    // One outer pair of brackets: the statuses are put into the translated text and not translated
    // a second time.
    EXPECT_EQ(view->footer()->text(), "[iCloud: Noch nichts veröffentlicht · Befehle: Bereit]");
    // A new view, because its title is set under the translator.
    EXPECT_EQ(makeView()->windowTitle(), "[Pontavo]"); // a fixed text like any other
}

TEST_F(SessionListViewTest, ChoosingASessionOpensAFreshConsoleInTheWindow) {
    // The scripted agent reads one input and then sleeps, so its turn stays open while the test
    // goes on.
    agentScript({"read", "sleep 300", "drain"});
    auto view = makeView();
    view->show();
    scans.finish(0, {projectOf(project, {summary()})});
    const QModelIndex row = view->model()->sessionRow("sess-1");
    view->list()->setCurrentIndex(row);
    // Return on the current row opens the session; the click further down covers the other way in.
    press(view->list(), Qt::Key_Return);
    AgentConsoleView* console = view->console();
    ASSERT_NE(console, nullptr);
    EXPECT_TRUE(console->isVisible());
    EXPECT_FALSE(view->list()->isVisible());
    EXPECT_EQ(view->windowTitle(), "Titel");
    EXPECT_TRUE(view->backAction()->isVisible());
    EXPECT_FALSE(view->reloadAction()->isVisible());
    // Held as a shared pointer, so the model can still be asked about its state after its console
    // has gone.
    const std::shared_ptr<AgentConsoleModel> first = console->model();
    EXPECT_EQ(first->projectPath(), project);
    EXPECT_EQ(first->session(), summary());
    EXPECT_TRUE(first->isFollowing());

    // Busy from the first message: a second Return during the agent's start starts no second agent.
    QLineEdit* input = console->inputField();
    // "zwei" is sent before the agent has read anything, in the gap where a check for a running
    // agent alone would start another.
    input->setText("eins");
    press(input, Qt::Key_Return);
    input->setText("zwei");
    press(input, Qt::Key_Return);
    ASSERT_TRUE(runUntil([&] { return agentRecord().stdinLines.size() == 1; }));
    // Gives a second agent or a second input the chance to turn up before the counts are read.
    settle();
    EXPECT_EQ(dryRunCount(), 1);
    EXPECT_EQ(agentRecord().runs, 1);
    // The publisher hears that an agent of this Mac holds the session.
    EXPECT_EQ(publisher->consoleSessions(), QSet<QString>{"sess-1"});

    view->backAction()->trigger(); // the agent works: asked first
    // The dialog is there as soon as the action returns, and the console stays until it is
    // answered.
    ASSERT_NE(view->leaveDialog(), nullptr);
    for (QAbstractButton* b : view->leaveDialog()->buttons())
        if (b->text() == "Agent beenden") b->click();
    EXPECT_EQ(view->console(), nullptr);
    EXPECT_TRUE(view->list()->isVisible());
    EXPECT_EQ(view->windowTitle(), "Pontavo");
    // The list comes back with the session still current, so the place in it is not lost.
    EXPECT_EQ(view->list()->currentIndex(), view->model()->sessionRow("sess-1"));
    EXPECT_FALSE(first->isFollowing()); // leaving the console stops its model and agent
    // The agent's process ends some time after the console is left, so its end has to be waited
    // for.
    ASSERT_TRUE(runUntil([&] { return !first->hasAgent(); }));
    // Gone: the session is the host's until a pass measures its transcript.
    EXPECT_TRUE(publisher->consoleSessions().isEmpty());
    // -1 cannot be mistaken for a missing entry, for which value() would return 0.
    EXPECT_EQ(publisher->hostDrivenSessions().value("sess-1"), -1);

    // Emits the list's signal itself, standing in for a mouse click on the row.
    view->list()->clicked(view->model()->sessionRow("sess-1"));
    ASSERT_NE(view->console(), nullptr);
    // A reliable comparison because the old model is still held, so its address cannot be used
    // again.
    EXPECT_NE(view->console()->model(), first);
    EXPECT_TRUE(view->console()->model()->items().isEmpty());
    EXPECT_FALSE(view->console()->model()->hasAgent());
    view->showList();
    settle();
}

// Keys typed while the agent works (the next question, Spaces included) stay in the field and
// end nothing; leaving the console then asks first, by "Zurück" and by closing the window alike.
TEST_F(SessionListViewTest, TypingAheadStaysInTheFieldAndLeavingAWorkingAgentAsksFirst) {
    agentScript({"read", "sleep 300", "drain"});
    auto view = makeView();
    view->show();
    view->activateWindow();
    scans.finish(0, {projectOf(project, {summary()})});
    view->openSession(project, summary());
    const std::shared_ptr<AgentConsoleModel> model = view->console()->model();
    QLineEdit* input = view->console()->inputField();
    // The console's input has the focus from the start, without which the keys typed below would
    // land elsewhere.
    ASSERT_EQ(QApplication::focusWidget(), input);
    // Asks for the focus anew at each character: had it moved to a button, a Space would press
    // that button, which is what this test guards against. The assertion inside leaves just the
    // lambda.
    const auto typeWhereTheFocusIs = [](const QString& text) {
        for (const QChar c : text) {
            QWidget* target = QApplication::focusWidget();
            ASSERT_NE(target, nullptr);
            // Letter keys have the code of the capital, so "e" becomes Key_E, while the event's
            // text keeps the letter as typed.
            const Qt::Key key = c == u' ' ? Qt::Key_Space : Qt::Key(c.toUpper().unicode());
            QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(target, &down);
            QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(target, &up);
        }
    };
    typeWhereTheFocusIs("eins");
    press(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(runUntil([&] { return agentRecord().stdinLines.size() == 1; }));
    ASSERT_TRUE(model->isBusy());

    typeWhereTheFocusIs("und dann zwei");
    press(QApplication::focusWidget(), Qt::Key_Return); // waits for the end of the turn
    settle();
    // Return during the turn neither sends the text nor clears it: the agent still has one input
    // and the field keeps "und dann zwei".
    ASSERT_NE(view->console(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), input);
    EXPECT_EQ(input->text(), "und dann zwei");
    EXPECT_TRUE(model->hasAgent());
    EXPECT_TRUE(model->isBusy());
    EXPECT_EQ(agentRecord().stdinLines.size(), 1u);

    struct Leave {
        const char* name;
        std::function<void()> act;
    };
    // Both ways out are tried on the same console, which works because staying must leave it fully
    // intact.
    for (const Leave& leave : {Leave{"Zurück", [&] { view->backAction()->trigger(); }},
                               Leave{"closing the window", [&] { view->close(); }}}) {
        SCOPED_TRACE(leave.name);
        leave.act();
        QMessageBox* dialog = view->leaveDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->text(), "Konsole verlassen?");
        // The focused choice is staying, so a Space typed on goes nowhere.
        EXPECT_EQ(dialog->defaultButton()->text(), "Abbrechen");
        // Choosing to stay also refuses the close, so the window must remain visible and the model
        // keep its agent and go on following.
        dialog->defaultButton()->click();
        settle();
        EXPECT_EQ(view->leaveDialog(), nullptr);
        EXPECT_TRUE(view->isVisible());
        ASSERT_NE(view->console(), nullptr);
        EXPECT_TRUE(model->hasAgent());
        EXPECT_TRUE(model->isFollowing());
    }

    // The same close once more, now with the answer that ends the agent; the window then closes
    // without being asked to again.
    view->close();
    QMessageBox* dialog = view->leaveDialog();
    ASSERT_NE(dialog, nullptr);
    QPushButton* end = nullptr;
    // The button is looked up by its text and clicked after the loop, when the dialog's buttons
    // are no longer being walked.
    for (QAbstractButton* b : dialog->buttons())
        if (b->text() == "Agent beenden") end = qobject_cast<QPushButton*>(b);
    ASSERT_NE(end, nullptr);
    end->click();
    settle();
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(view->console(), nullptr);
    ASSERT_TRUE(runUntil([&] { return !model->hasAgent(); }));
}

TEST_F(SessionListViewTest, MinimizingKeepsTheConsoleAndClosingTheWindowEndsIt) {
    agentScript({"read", "sleep 300", "drain"});
    namespace tx = pontavo::test::transcript;
    // One line in the transcript before the console opens, so that reading it a second time would
    // show as two items.
    tx::append(transcript, tx::lines({tx::user("u1", "Hallo")}));
    auto view = makeView();
    view->show();
    scans.finish(0, {projectOf(project, {summary()})});
    view->openSession(project, summary());
    const std::shared_ptr<AgentConsoleModel> model = view->console()->model();
    // The transcript is read asynchronously; the count must have reached 1 before it can show that
    // nothing was added.
    ASSERT_TRUE(runUntil([&] { return model->items().size() == 1; }));
    QLineEdit* input = view->console()->inputField();
    input->setText("eins");
    press(input, Qt::Key_Return);
    ASSERT_TRUE(runUntil([&] { return agentRecord().stdinLines.size() == 1; }));

    // The window system hides a minimized window's widgets; the console goes on as it was.
    view->setWindowState(Qt::WindowMinimized);
    settle();
    view->setWindowState(Qt::WindowNoState);
    settle();
    EXPECT_TRUE(model->isFollowing());
    EXPECT_TRUE(model->hasAgent());
    EXPECT_EQ(model->items().size(), 1); // not read in a second time
    // The same model object, not one opened again for the same session.
    EXPECT_EQ(view->console()->model(), model);

    // Closing the window is leaving the console (asked first, the agent being at work); it
    // opens again on the list.
    view->close();
    ASSERT_NE(view->leaveDialog(), nullptr);
    for (QAbstractButton* b : view->leaveDialog()->buttons())
        if (b->text() == "Agent beenden") b->click();
    settle();
    EXPECT_FALSE(view->isVisible());
    EXPECT_FALSE(model->isFollowing());
    ASSERT_TRUE(runUntil([&] { return !model->hasAgent(); }));
    // Still the scan from the first show: neither restoring the window nor leaving the console by
    // closing it started another.
    EXPECT_EQ(scans.started(), 1);
    view->show();
    EXPECT_EQ(view->console(), nullptr);
    EXPECT_TRUE(view->list()->isVisible());
    EXPECT_EQ(view->windowTitle(), "Pontavo");
    // Showing the window again is what starts the second scan.
    EXPECT_EQ(scans.started(), 2);
    scans.finishLast({projectOf(project, {summary()})});
}

TEST(SessionListModelTest, SubtitleShowsModelAndContextOnlyForAPublishedContext) {
    const SessionSummary s = session("s", "T");
    const QLocale locale(QLocale::German, QLocale::Germany);
    // Taken from the function itself, so the cases below test just what is added to the date; the
    // date's own form is pinned by the fixed time that follows.
    const QString date = SessionListModel::sessionSubtitle(s, std::nullopt, locale);
    EXPECT_FALSE(date.isEmpty());
    EXPECT_FALSE(date.contains(" · "));
    // The abbreviated date with the month's short name, then the time without seconds.
    SessionSummary fixed = s;
    // The 37 seconds are cut off, not rounded: 09:14:37 is shown as 09:14. The locale decides the
    // order of the parts and between 24 and 12 hours.
    fixed.lastActivity = QDateTime(QDate(2026, 12, 19), QTime(9, 14, 37));
    EXPECT_EQ(SessionListModel::sessionSubtitle(fixed, std::nullopt, locale), "19. Dez. 2026, 09:14");
    EXPECT_EQ(SessionListModel::sessionSubtitle(fixed, std::nullopt, QLocale(QLocale::English, QLocale::UnitedStates)),
              "Dec 19, 2026, 9:14 AM");
    struct Case {
        const char* name;
        std::optional<ZRStats> stats;
        QString expected;
    };
    // A context of zero counts as none, even with a model given. 12,345 is cut to whole thousands
    // as "12 Tsd.", while 1 is written out. An empty model name leaves a dash in its place instead
    // of dropping the part.
    const std::vector<Case> cases = {
        {"never published", std::nullopt, date},
        {"context of zero", ZRStats{.model = "claude-opus-4-1", .contextTokens = 0}, date},
        {"12,345 tokens", ZRStats{.model = "claude-opus-4-1", .contextTokens = 12'345},
         date + " · Opus 4.1 · 12 Tsd. Kontext"},
        {"no model", ZRStats{.model = "", .contextTokens = 1}, date + " · – · 1 Kontext"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SessionListModel::sessionSubtitle(s, c.stats, locale), c.expected) << c.name;
}

} // namespace
