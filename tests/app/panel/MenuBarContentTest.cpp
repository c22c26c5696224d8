/*
 * Drives the menu bar panel through its own widgets and checks both directions: a changed model
 * shows in the panel, and a click, key or menu entry changes the model. The models, the fakes for
 * the system and the panel itself come from the fixture. Whatever the panel must find when it is
 * built, such as a translator or a replaced publisher, is set up before content() is called; later
 * changes must reach the open panel by themselves. Dialogs are answered by clicking their buttons,
 * after which settle() lets the events run before the result is checked.
 */
#include "app/panel/PanelFixture.h"

#include "app/panel/ActiveRow.h"
#include "app/panel/UpdateSection.h"
#include "app/updates/LoopbackServer.h"
#include "app/widgets/Spinner.h"
#include "app/widgets/Switch.h"
#include "platform/Defaults.h"
#include "platform/async/Spawn.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

using namespace pontavo;
using namespace pontavo::test;
using Status = ZRConversation::Status;
using namespace std::chrono_literals;

namespace {

using MenuBarContentTest = PanelTest;

// Compares the whole text, mnemonics included, and gives null when no button matches. Callers
// click the result directly, so the texts they pass must be exactly those of the dialog.
QPushButton* dialogButton(QMessageBox* box, const QString& text) {
    for (QAbstractButton* button : box->buttons())
        if (button->text() == text) return qobject_cast<QPushButton*>(button);
    return nullptr;
}

// A release newer than the running 1.4 (27). Its file name is also the path the loopback server
// answers in the download test, so the two must change together.
HostRelease release(std::optional<QString> notes = QStringLiteral("Schneller und stabiler.")) {
    return HostRelease{.version = "2.0", .build = "40", .dmg = "pontavo-2.0.tar.gz", .sha256 = "00", .notes = notes,
                       .signature = {}};
}

TEST_F(MenuBarContentTest, HeaderAndActiveRowsFollowTheConversations) {
    MenuBarContent& panel = content();
    EXPECT_EQ(panel.statusLine()->text(), "Kein Projekt freigegeben");
    EXPECT_FALSE(panel.activeList()->isVisible()); // no row 3: the divider follows the header

    // Of the three conversations the idle one gets no row, and the waiting one decides the header
    // although another is running.
    publishSessions({{"w", Status::waiting}, {"r", Status::running}, {"i", Status::idle}});
    EXPECT_EQ(panel.statusLine()->text(), "Wartet auf deine Antwort");
    ASSERT_TRUE(panel.activeList()->isVisible());
    const QList<ActiveRow*> rows = panel.activeList()->findChildren<ActiveRow*>();
    ASSERT_EQ(rows.size(), 2);
    // Keyed by title, so the check does not depend on the order of the rows.
    QHash<QString, bool> waitingSymbol;
    for (const ActiveRow* row : rows) {
        waitingSymbol.insert(row->conversation().title, row->showsWaitingSymbol());
        // A row shows either the waiting symbol or a spinner, never both.
        EXPECT_EQ(row->findChildren<Spinner*>().size(), row->showsWaitingSymbol() ? 0 : 1);
        // Relies on the project name being the last label in the row; a label added behind it
        // would be found instead.
        EXPECT_EQ(row->findChildren<QLabel*>().last()->text(), row->conversation().projectName);
    }
    EXPECT_EQ(waitingSymbol, (QHash<QString, bool>{{"Titel w", true}, {"Titel r", false}}));

    // The new statuses replace the old ones as a whole: "w" is missing from them, so its row goes
    // and the header falls back from waiting to working.
    publisher->setSessionStatuses({{"r", Status::running}});
    EXPECT_EQ(panel.statusLine()->text(), "Arbeitet …");
    EXPECT_EQ(panel.activeList()->findChildren<ActiveRow*>().size(), 1);
    publisher->setSessionStatuses({});
    EXPECT_EQ(panel.statusLine()->text(), "Bereit"); // a folder is shared
    EXPECT_FALSE(panel.activeList()->isVisible());
}

TEST_F(MenuBarContentTest, StatusLinesFollowPublisherAndExecutor) {
    MenuBarContent& panel = content();
    EXPECT_EQ(panel.infoLines()->text(), "iCloud: Noch nichts veröffentlicht\nBefehle: Bereit");
    // Only the second line may change; the iCloud line belongs to the publisher.
    executorStatus.setStatus("Abruf fehlgeschlagen");
    EXPECT_EQ(panel.infoLines()->text(), "iCloud: Noch nichts veröffentlicht\nBefehle: Abruf fehlgeschlagen");
}

TEST_F(MenuBarContentTest, FixedTextsAndTextsWithValuesAreLookedUpWhatCodeAndModelsMakeIsNot) {
    // Has to exist before the panel is built, or the fixed texts would already have been looked up
    // without it.
    BracketingTranslator translator;
    MenuBarContent& panel = content();
    updates->setState(UpdateChecker::Available{release()});
    // The title is searched for among all labels by its exact text.
    const auto labelWith = [&](const QString& text) {
        for (const QLabel* label : panel.findChildren<QLabel*>())
            if (label->text() == text) return true;
        return false;
    };
    EXPECT_TRUE(labelWith("[Pontavo]"));
    // Brackets mark a text that went through the translation lookup. Text without them was passed
    // on as it is: the status line and the version made in code, and the notes that come with the
    // release. The two info lines are looked up one by one, so each has its own brackets.
    const std::pair<QString, QString> shown[] = {
        {panel.statusLine()->text(), "Kein Projekt freigegeben"},
        {panel.infoLines()->text(), "[iCloud: Noch nichts veröffentlicht]\n[Befehle: Bereit]"},
        {panel.rulesCount()->text(), "[0 Regeln]"},
        {panel.versionLine()->text(), "Version 1.4 (27)"},
        {panel.updateSection()->bannerTitle()->text(), "[Version 2.0 ist verfügbar]"},
        {panel.updateSection()->bannerNotes()->text(), "Schneller und stabiler."},
        {panel.updateSection()->installButton()->text(), "[Jetzt aktualisieren]"},
        {panel.pauseSwitch()->text(), "[Pause]"},
    };
    // The brackets enclose the finished text with its values, as in "[Version 2.0 ist verfügbar]".
    for (const auto& [text, expected] : shown) EXPECT_EQ(text, expected);
}

TEST_F(MenuBarContentTest, RulesMenuListsEachRuleAndRemovesOneOrAll) {
    MenuBarContent& panel = content();
    EXPECT_EQ(panel.rulesCount()->text(), "0 Regeln");
    EXPECT_EQ(panel.rulesMenuButton()->text(), "Immer erlaubt");
    EXPECT_EQ(entries(panel.rulesMenu()), QStringList{"(Noch nichts)"});

    const AllowRule git{.project = "/p", .tool = "Bash", .pattern = "git status"};
    const AllowRule grep{.project = "/p", .tool = "Grep", .pattern = std::nullopt};
    // The panel is already open here, so count and menu have to follow the store's change.
    alwaysAllow->add({git, grep});
    EXPECT_EQ(panel.rulesCount()->text(), "2 Regeln");
    // Rules stand in the order they were added, and a rule without a pattern is listed by its tool
    // alone. The "—" stands for the separator.
    EXPECT_EQ(entries(panel.rulesMenu()),
              (QStringList{"Bash: git status – entfernen", "Grep – entfernen", "—", "Alle entfernen"}));
    // Both destructive items of the panel's menus look alike.
    const QImage destructive = entry(panel.attachmentsMenu(), "Alle löschen …")->icon().pixmap(16).toImage();
    // Two null images would compare equal, so the next check means something only if this one
    // holds.
    EXPECT_FALSE(destructive.isNull());
    EXPECT_EQ(entry(panel.rulesMenu(), "Alle entfernen")->icon().pixmap(16).toImage(), destructive);
    // Comparing the whole list shows that the entry removed its own rule and left the other.
    entry(panel.rulesMenu(), "Grep – entfernen")->trigger();
    EXPECT_EQ(alwaysAllow->rules(), QList<AllowRule>{git});
    // A pattern's "&" is shown, not made a shortcut.
    alwaysAllow->add({AllowRule{.project = "/p", .tool = "Bash", .pattern = "make && make test"}});
    // The Grep rule is gone, so the new rule is the second entry, at index 1. iconText() is the
    // text without mnemonics: a single "&" vanishes and a doubled one becomes "&", so the
    // pattern's "&&" comes out whole only if each "&" was doubled in the menu text.
    EXPECT_EQ(panel.rulesMenu()->actions()[1]->iconText(), "Bash: make && make test – entfernen");
    entry(panel.rulesMenu(), "Alle entfernen")->trigger();
    EXPECT_TRUE(alwaysAllow->rules().isEmpty());
    // A store made afresh knows only what was saved, so this would fail if the rules had been
    // removed in memory alone.
    EXPECT_TRUE(AlwaysAllowStore().rules().isEmpty()); // saved
    EXPECT_EQ(entries(panel.rulesMenu()), QStringList{"(Noch nichts)"});
}

TEST_F(MenuBarContentTest, AttachmentsMenuRevealsAndDeletes) {
    // The file written below gets its time from the real system, so the manual clock must start at
    // the real time for the file's age to come out right.
    clock.setNow(QDateTime::currentDateTimeUtc());
    AttachmentStore::prepareFolder();
    const QString file = writeFile(AttachmentStore::folderURL() + "/Projekt/Bild.jpg", "jpeg");
    // The file was put into the folder behind the store's back, so the store has to look again
    // before its summary counts it.
    attachments->refresh();
    MenuBarContent& panel = content();
    EXPECT_EQ(panel.attachmentsSummary()->text(), attachments->summary());
    // Without this the comparison above would also hold if both sides had missed the file.
    EXPECT_NE(panel.attachmentsSummary()->text(), "Keine Anhänge");
    EXPECT_EQ(panel.attachmentsMenuButton()->text(), "Anhänge");
    EXPECT_EQ(entries(panel.attachmentsMenu()),
              (QStringList{"Im Finder zeigen", "—", "Älter als 7 Tage löschen", "Alle löschen …"}));

    entry(panel.attachmentsMenu(), "Im Finder zeigen")->trigger();
    EXPECT_EQ(opener.opened, QStringList{AttachmentStore::folderURL()});
    EXPECT_FALSE(panel.revealErrorLabel()->isVisible());
    // With nothing to show the folder with, the panel says so; the next success takes it away.
    opener.failure = "Kein Programm zum Öffnen gefunden.";
    entry(panel.attachmentsMenu(), "Im Finder zeigen")->trigger();
    EXPECT_TRUE(panel.revealErrorLabel()->isVisible());
    EXPECT_EQ(panel.revealErrorLabel()->text(), "Kein Programm zum Öffnen gefunden.");
    opener.failure.reset();
    entry(panel.attachmentsMenu(), "Im Finder zeigen")->trigger();
    EXPECT_FALSE(panel.revealErrorLabel()->isVisible());

    // Seven days less a minute after the copy it stays; a minute past seven days it goes.
    clock.advance(std::chrono::seconds(604'800 - 60));
    entry(panel.attachmentsMenu(), "Älter als 7 Tage löschen")->trigger();
    EXPECT_TRUE(QFile::exists(file));
    // 604'740 seconds have passed so far; 120 more make 604'860, which is 60 beyond the 604'800
    // seconds of seven days.
    clock.advance(std::chrono::seconds(120));
    entry(panel.attachmentsMenu(), "Älter als 7 Tage löschen")->trigger();
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(panel.attachmentsSummary()->text(), "Keine Anhänge");
}

TEST_F(MenuBarContentTest, DeleteAllAsksFirstAndOnlyTheDestructiveChoiceDeletes) {
    const QString file = writeFile(AttachmentStore::folderURL() + "/Projekt/a.txt", "a");
    MenuBarContent& panel = content();
    // Cancelling comes first: the file has to survive that round so that the confirmed one still
    // has something to delete.
    for (const bool confirm : {false, true}) {
        entry(panel.attachmentsMenu(), "Alle löschen …")->trigger();
        QMessageBox* dialog = panel.deleteAllDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(panel.confirmsDeletingAll());
        // An open question counts as an open dialog of the panel, and must stop counting once it
        // is answered.
        EXPECT_TRUE(panel.hasOpenMenuOrDialog());
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->text(), "Alle Anhänge löschen?");
        EXPECT_EQ(dialog->informativeText(),
                  "Die vom iPhone empfangenen Dateien werden vom Mac entfernt. Der Agent kann sie danach nicht mehr öffnen.");
        ASSERT_EQ(dialog->buttons().size(), 2);
        dialogButton(dialog, confirm ? "Alle löschen" : "Abbrechen")->click();
        settle();
        EXPECT_FALSE(panel.confirmsDeletingAll());
        EXPECT_FALSE(panel.hasOpenMenuOrDialog());
        EXPECT_EQ(panel.deleteAllDialog(), nullptr);
        // The file is there after "Abbrechen" and gone after "Alle löschen".
        EXPECT_EQ(QFile::exists(file), !confirm);
    }
}

TEST_F(MenuBarContentTest, PurgedRowOnlyWithPurgedConversations) {
    Defaults::shared().set("purgedSessionIDs", QStringList{"a", "b"});
    // The purged IDs are saved first and the publisher is made anew after that, so that it starts
    // with them. Both must happen before content(), as the panel is built on this publisher.
    publisher = std::make_unique<CloudPublisher>(*store, clock);
    MenuBarContent& panel = content();
    ASSERT_TRUE(panel.purgedRow()->isVisible());
    EXPECT_EQ(panel.purgedCount()->text(), "2 aus iCloud entfernt");
    EXPECT_EQ(panel.republishButton()->text(), "Wieder veröffentlichen");
    // Pressed from the keyboard: the focus goes nowhere a following Space would act.
    panel.activateWindow();
    // The values are remembered instead of assumed, since only a change caused by the keys
    // matters.
    const bool awake = panel.keepAwakeSwitch()->isChecked(), atLogin = panel.loginSwitch()->isChecked();
    panel.republishButton()->setFocus();
    // If the focus were elsewhere, the first Space would press another widget and the test would
    // prove nothing about this button.
    ASSERT_EQ(QApplication::focusWidget(), panel.republishButton());
    // The first Space presses the republish button, whose row then disappears and gives up the
    // focus. The second goes to whatever has the focus by then, so the target is read anew in each
    // round.
    for (const int key : {Qt::Key_Space, Qt::Key_Space}) {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        // Qt's buttons act when the key is released, so the press alone would not click.
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, " ");
        QCoreApplication::sendEvent(target, &down);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, " ");
        QCoreApplication::sendEvent(target, &up);
    }
    // The first Space did its work; the checks after the row's show that the second one switched
    // nothing.
    EXPECT_EQ(publisher->purgedCount(), 0);
    EXPECT_FALSE(panel.purgedRow()->isVisible());
    EXPECT_NE(QApplication::focusWidget(), panel.pauseSwitch());
    EXPECT_FALSE(publisher->isPaused());
    EXPECT_EQ(panel.keepAwakeSwitch()->isChecked(), awake);
    EXPECT_EQ(panel.loginSwitch()->isChecked(), atLogin);
}

TEST_F(MenuBarContentTest, SwitchesActOnTheirModelsAndShowTheirValues) {
    MenuBarContent& panel = content();
    EXPECT_EQ(panel.pauseSwitch()->text(), "Pause");
    EXPECT_EQ(panel.pauseSwitch()->toolTip(), "Überträgt nichts an das iPhone und sendet keine Pushes, solange du nur am "
                                              "Mac arbeitest. Das iPhone kann die Pause beenden.");
    EXPECT_EQ(panel.keepAwakeSwitch()->text(), "Mac wach halten");
    EXPECT_EQ(panel.keepAwakeSwitch()->toolTip(),
              "Verhindert den Ruhezustand, damit Befehle vom iPhone ankommen. Der Bildschirm darf ausgehen.");
    EXPECT_EQ(panel.loginSwitch()->text(), "Beim Anmelden starten");
    EXPECT_EQ(panel.loginSwitch()->toolTip(), "");

    // Space on a focused switch, as a click would.
    EXPECT_FALSE(panel.pauseSwitch()->isChecked());
    panel.pauseSwitch()->setFocus();
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QCoreApplication::sendEvent(panel.pauseSwitch(), &space);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
    QCoreApplication::sendEvent(panel.pauseSwitch(), &release);
    EXPECT_TRUE(publisher->isPaused());
    EXPECT_TRUE(panel.pauseSwitch()->isChecked());
    publisher->setPaused(false); // the phone ends the pause
    EXPECT_FALSE(panel.pauseSwitch()->isChecked());

    EXPECT_TRUE(panel.keepAwakeSwitch()->isChecked()); // a fresh installation keeps awake
    // The switch starts on, so one click turns it off: the setting changes and no inhibition of
    // sleep stays active.
    panel.keepAwakeSwitch()->click();
    EXPECT_FALSE(awakeKeeper->keepsAwake());
    EXPECT_EQ(inhibitor.active(), 0);
}

TEST_F(MenuBarContentTest, LoginSwitchReturnsToTheRealStateWhenTheChangeFails) {
    MenuBarContent& panel = content();
    EXPECT_FALSE(panel.loginSwitch()->isChecked());
    EXPECT_FALSE(panel.loginErrorLabel()->isVisible());

    loginItem.failNext = true;
    // The click asks for "on", the change fails, and the switch goes back to what the login item
    // really is, with the reason below it.
    panel.loginSwitch()->click();
    EXPECT_FALSE(panel.loginSwitch()->isChecked());
    EXPECT_FALSE(panel.launchesAtLogin());
    ASSERT_TRUE(panel.loginErrorLabel()->isVisible());
    EXPECT_EQ(panel.loginErrorLabel()->text(), "Der Start beim Anmelden ließ sich nicht einschalten.");

    // The real state wins also when it is not what was there before the click.
    loginItem.enabled = true;
    // The item is now on although the panel last showed it off. The request to turn it off fails,
    // so the switch must end up on: it is read from the item, not put back to its value before the
    // request.
    loginItem.failNext = true;
    panel.setLaunchesAtLogin(false);
    EXPECT_TRUE(panel.loginSwitch()->isChecked());

    // The switch is on, so this click asks for "off". Its success also clears the error left by
    // the failure before.
    panel.loginSwitch()->click(); // succeeds
    EXPECT_FALSE(loginItem.enabled);
    EXPECT_FALSE(panel.loginSwitch()->isChecked());
    EXPECT_FALSE(panel.loginErrorLabel()->isVisible());
    EXPECT_FALSE(panel.loginError().has_value());
}

TEST_F(MenuBarContentTest, UpdateRowAndFooterFollowTheUpdateState) {
    MenuBarContent& panel = content();
    EXPECT_EQ(panel.versionLine()->text(), "Version 1.4 (27)");
    enum Footer { Button, Spinning, Current };
    // One state of the update with what the panel must show for it. A null row means that the
    // whole update section is hidden; the footer shows exactly one of its three widgets.
    struct Case {
        const char* name;
        UpdateChecker::State state;
        QWidget* (UpdateSection::*row)() const; // the update row on show, if any
        Footer footer;
    };
    const Case cases[] = {
        {"idle", UpdateChecker::Idle{}, nullptr, Button},
        {"checking", UpdateChecker::Checking{}, nullptr, Spinning},
        {"up to date", UpdateChecker::UpToDate{}, nullptr, Current},
        {"available", UpdateChecker::Available{release()}, &UpdateSection::availableBanner, Button},
        {"installing", UpdateChecker::Installing{"Prüfe den Download …"}, &UpdateSection::installingRow, Button},
        {"failed", UpdateChecker::Failed{"Kein Netz."}, &UpdateSection::failedRow, Button},
    };
    UpdateSection* section = panel.updateSection();
    for (const Case& c : cases) {
        updates->setState(c.state);
        EXPECT_EQ(section->isVisible(), c.row != nullptr) << c.name;
        // Checks all three rows, not just the expected one: for "installing" the installing row
        // must be visible and the other two hidden. The rows left by the case before are caught
        // this way too.
        for (auto row : {&UpdateSection::availableBanner, &UpdateSection::installingRow, &UpdateSection::failedRow})
            EXPECT_EQ((section->*row)()->isVisible(), row == c.row) << c.name;
        EXPECT_EQ(panel.checkForUpdatesButton()->isVisible(), c.footer == Button) << c.name;
        EXPECT_EQ(panel.checkingSpinner()->isVisible(), c.footer == Spinning) << c.name;
        EXPECT_EQ(panel.upToDateLabel()->isVisible(), c.footer == Current) << c.name;
    }
    updates->setState(UpdateChecker::Available{release()});
    EXPECT_EQ(section->bannerTitle()->text(), "Version 2.0 ist verfügbar");
    EXPECT_EQ(section->bannerNotes()->text(), "Schneller und stabiler.");
    EXPECT_EQ(section->installButton()->text(), "Jetzt aktualisieren");
    // A release can come with empty notes; the label is then hidden instead of leaving a blank
    // line in the banner.
    updates->setState(UpdateChecker::Available{release("")});
    EXPECT_FALSE(section->bannerNotes()->isVisible());
    updates->setState(UpdateChecker::Installing{"Kopiere die neue Version …"});
    EXPECT_EQ(section->installingText()->text(), "Kopiere die neue Version …");
    updates->setState(UpdateChecker::Failed{"Die Suche nach Updates ist fehlgeschlagen: Kein Netz."});
    EXPECT_EQ(section->failedText()->text(), "Die Suche nach Updates ist fehlgeschlagen: Kein Netz.");
    EXPECT_EQ(section->checkAgainButton()->text(), "Erneut suchen");
    EXPECT_EQ(panel.checkForUpdatesButton()->text(), "Nach Updates suchen");

    // Both buttons start a user check, which shows at once.
    for (QPushButton* button : {section->checkAgainButton(), panel.checkForUpdatesButton()}) {
        // "Erneut suchen" sits in the row for a failed update, so that state is set again before
        // each click.
        updates->setState(UpdateChecker::Failed{"x"});
        button->click();
        EXPECT_TRUE(std::holds_alternative<UpdateChecker::Checking>(updates->state()));
        EXPECT_TRUE(panel.checkingSpinner()->isVisible());
        // The check is waited out, so that its late result cannot overwrite the state set for the
        // next button.
        ASSERT_TRUE(runUntil([&] { return !std::holds_alternative<UpdateChecker::Checking>(updates->state()); }));
    }
}

// The download bar shows only while the download's fraction is known, at that fraction; the
// steps after it ("Prüfe den Download …", "Starte neu …") have none.
TEST_F(MenuBarContentTest, DownloadBarOnlyWithAFractionAndAtItsValue) {
    LoopbackServer server;
    // The body arrives in pieces 200 ms apart, which gives the bar several fractions to show
    // instead of one jump to the end.
    server.set("/pontavo-2.0.tar.gz", {.body = QByteArray(200'000, 'x'), .stallAfterHeaders = true, .pieceDelay = 200ms});
    UpdateSettings settings;
    settings.builtInManifestURL = server.url("/version.json");
    settings.runningVersion = "1.4";
    settings.runningBuild = "27";
    // Longer than the gap between pieces, so a few of them get through, and far below the 10 s the
    // test waits for the failure.
    settings.downloadTimeout = 1500ms;
    settings.installFolder = root() + "/Pontavo";
    writeFile(settings.installFolder + "/pontavo-install.json", "{}");
    // This test uses its own checker, whose settings lead to the local server. Server, checker and
    // section are declared in this order because they are destroyed in reverse, so none loses what
    // it depends on.
    UpdateChecker checker(clock, settings);
    UpdateSection section(checker, *publisher);
    section.show();
    QProgressBar* bar = section.downloadBar();
    for (const char* step : {"Prüfe den Download …", "Starte neu …"}) {
        checker.setState(UpdateChecker::Installing{step});
        EXPECT_TRUE(section.installingRow()->isVisible()) << step;
        EXPECT_FALSE(bar->isVisible()) << step;
    }

    // What the bar shows at each change of the fraction, as the download arrives and then stalls.
    struct Seen {
        std::optional<double> fraction;
        bool visible;
        int value;
    };
    std::vector<Seen> seen;
    // Connected after the section was built: Qt calls slots in the order of their connection, so
    // the section's own slot has already updated the bar when its values are noted here.
    QObject::connect(&checker, &UpdateChecker::downloadFractionChanged, &section,
                     [&] { seen.push_back({checker.downloadFraction(), bar->isVisible(), bar->value()}); });
    spawn(checker.install(release()));
    ASSERT_TRUE(runUntil([&] { return std::holds_alternative<UpdateChecker::Failed>(checker.state()); }, 10s));
    // The last entry is the end of the download, so three entries mean at least two with a
    // fraction.
    ASSERT_GE(seen.size(), 3u) << "pieces arriving one after another";
    // Leaves out the last entry, which has no fraction and is checked below. With a maximum of
    // 100, a fraction of 0.25 would have to show as 25.
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
        ASSERT_TRUE(seen[i].fraction.has_value()) << i;
        EXPECT_TRUE(seen[i].visible) << i;
        EXPECT_EQ(seen[i].value, qRound(*seen[i].fraction * bar->maximum())) << i;
    }
    EXPECT_EQ(seen.back().fraction, std::nullopt); // the download ended
    EXPECT_FALSE(seen.back().visible);
}

TEST_F(MenuBarContentTest, InstallingAsksFirstOnlyWhileConversationsAreAtWork) {
    MenuBarContent& panel = content();
    UpdateSection* section = panel.updateSection();
    // Whether an installation began since the last look (it fails soon here, with no server).
    bool began = false;
    // An installation may begin and fail before the test looks at the state, so its first step is
    // caught as it passes and remembered.
    QObject::connect(updates.get(), &UpdateChecker::stateChanged, [&] {
        const auto* installing = std::get_if<UpdateChecker::Installing>(&updates->state());
        began = began || (installing && installing->progress == "Lade Version 2.0 …");
    });
    // Reading also resets the note, so each look covers only the time since the one before.
    const auto installs = [&] { return std::exchange(began, false); };
    // Waits until the installation has failed; otherwise its late state change could replace the
    // one the next step sets.
    const auto settleInstall = [&] {
        ASSERT_TRUE(runUntil([&] { return !std::holds_alternative<UpdateChecker::Installing>(updates->state()); }));
    };

    updates->setState(UpdateChecker::Available{release()});
    section->installButton()->click();
    EXPECT_TRUE(installs()); // nobody at work: no question
    EXPECT_EQ(section->confirmationDialog(), nullptr);
    settleInstall();

    publishSessions({{"r", Status::running}});
    for (const bool confirm : {false, true}) {
        // The install button belongs to the banner of an available release, and a confirmed round
        // ends in another state, so the state is set anew each time.
        updates->setState(UpdateChecker::Available{release()});
        section->installButton()->click();
        QMessageBox* dialog = section->confirmationDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(panel.hasOpenMenuOrDialog());
        // While the question is open the section holds the release it asks about; either answer
        // clears it.
        EXPECT_EQ(section->confirmsInstalling(), release());
        EXPECT_EQ(dialog->text(), "Host jetzt neu starten?");
        EXPECT_EQ(dialog->informativeText(), "Es läuft gerade eine Aufgabe. Sie wird beim Neustart unterbrochen.");
        // Nothing may begin before the answer. This look also resets the note for the one after
        // the click.
        EXPECT_FALSE(installs());
        dialogButton(dialog, confirm ? "Aktualisieren und neu starten" : "Abbrechen")->click();
        settle();
        // "Abbrechen" must start nothing, "Aktualisieren und neu starten" must start the
        // installation.
        EXPECT_EQ(installs(), confirm);
        EXPECT_FALSE(section->confirmsInstalling().has_value());
        EXPECT_FALSE(panel.hasOpenMenuOrDialog());
        if (confirm) settleInstall();
    }
}

TEST_F(MenuBarContentTest, WindowAndQuitButtons) {
    MenuBarContent& panel = content();
    EXPECT_EQ(panel.openWindowButton()->text(), "Fenster öffnen");
    EXPECT_EQ(panel.quitButton()->text(), "Beenden");
    panel.openWindowButton()->click();
    EXPECT_EQ(windowOpenings, 1);
    // Opening the window must leave the host running, so the quit count is checked between the two
    // clicks.
    EXPECT_EQ(quits, 0);
    panel.quitButton()->click();
    EXPECT_EQ(quits, 1);
}

} // namespace
