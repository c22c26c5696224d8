/*
 * Installs the German texts for Qt's own widgets and checks them where a user meets them: in the
 * context menu of a line edit and on the labels and buttons of an open folder chooser. The
 * translator comes first and is held until the test ends, because the widgets take their texts
 * from it while they are built.
 */
#include "app/entry/ToolkitTexts.h"
#include "platform/desktop/FolderChooser.h"
#include "support/Async.h"
#include "support/Hermetic.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTranslator>

#include <memory>

using namespace pontavo;
using namespace pontavo::test;

namespace {

using ToolkitTextsTest = HermeticTest;

// Qt puts the shortcut behind a tab, so each text is cut there: "&Kopieren\tCtrl+C" becomes
// "&Kopieren". The mnemonic "&" stays, and the expected texts must carry it.
QStringList texts(const QMenu& menu) {
    QStringList out;
    for (const QAction* action : menu.actions())
        if (!action->isSeparator()) out << action->text().section(u'\t', 0, 0);
    return out;
}

// The toolkit's own texts come in German whatever the locale: a text field's menu and the
// folder chooser, as the user meets them.
TEST_F(ToolkitTextsTest, TheToolkitSpeaksGerman) {
    std::unique_ptr<QTranslator> translator(installToolkitTexts(nullptr));
    ASSERT_NE(translator, nullptr) << "the toolkit's German texts are installed (qt6-translations-l10n)";

    QLineEdit field("Text");
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    const QStringList entries = texts(*menu);
    for (const char* german : {"&Rückgängig", "&Kopieren", "Einf&ügen"})
        EXPECT_TRUE(entries.contains(german)) << german << " in " << entries.join(", ").toStdString();
    for (const char* english : {"&Undo", "&Copy", "&Paste"}) EXPECT_FALSE(entries.contains(english)) << english;

    DialogFolderChooser chooser;
    chooser.choose(nullptr, {.acceptLabel = "Freigeben", .message = "Wähle einen Ordner."}, [](QStringList) {});
    QFileDialog* dialog = nullptr;
    // choose() hands back no dialog, so the visible QFileDialog is looked for among the top-level
    // widgets until it turns up.
    ASSERT_TRUE(runUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(widget); d && d->isVisible()) dialog = d;
        return dialog != nullptr;
    }));
    QStringList shown;
    for (const QLabel* label : dialog->findChildren<QLabel*>()) shown << label->text();
    for (const QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) shown << button->text();
    EXPECT_FALSE(shown.contains("Look in:")) << shown.join(" | ").toStdString();
    EXPECT_FALSE(shown.contains("Cancel")) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.contains("Suchen in:")) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.contains("Abbrechen")) << shown.join(" | ").toStdString();
    // The dialog is closed and the remaining events are run while the chooser and the translator
    // still exist.
    dialog->reject();
    settle();
}

} // namespace
