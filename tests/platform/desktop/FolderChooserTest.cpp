/*
 * Drives the chooser's real dialog: a request opens a QFileDialog, the test finds it among the
 * application's top-level widgets, then either rejects it or selects two folders and clicks the
 * accept button. The folder list passed to the callback lands in `chosen`, which stays disengaged
 * until the callback runs, so an empty answer can be told from no answer.
 */
#include "platform/desktop/FolderChooser.h"
#include "support/Async.h"
#include "support/Hermetic.h"
#include "support/QtPrinters.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QDialogButtonBox>
#include <QPushButton>

#include <optional>

using namespace pontavo;
using namespace pontavo::test;

namespace {

using FolderChooserTest = HermeticTest;

// Searches by type, since the test gets no pointer from the chooser. The visibility check passes
// over a dialog that is closed but not yet destroyed.
QFileDialog* openDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) return dialog;
    return nullptr;
}

TEST_F(FolderChooserTest, SeveralFoldersAtOnceOrNoneWhenCancelled) {
    QDir().mkpath(home() + "/Code/Eins");
    QDir().mkpath(home() + "/Code/Zwei");
    QDir().mkpath(home() + "/Code/Drei");
    DialogFolderChooser chooser;
    std::optional<QStringList> chosen;
    const FolderChooser::Request request{.acceptLabel = "Freigeben", .message = "Wähle einen Ordner."};

    for (const bool confirm : {false, true}) {
        chosen.reset();
        chooser.choose(nullptr, request, [&](QStringList folders) { chosen = folders; });
        QFileDialog* dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Freigeben");
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog->windowModality() != Qt::NonModal);
        QStringList texts;
        for (const QLabel* label : dialog->findChildren<QLabel*>()) texts << label->text();
        EXPECT_TRUE(texts.contains("Wähle einen Ordner."));
        if (!confirm) {
            dialog->reject();
            settle();
            // Cancelling must call back too, with an empty list: a callback that never ran would
            // leave nullopt, which does not compare equal.
            EXPECT_EQ(chosen, QStringList());
            continue;
        }
        dialog->setDirectory(home() + "/Code");
        auto* list = dialog->findChild<QAbstractItemView*>("listView");
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
        auto* files = qobject_cast<QFileSystemModel*>(list->model());
        ASSERT_NE(files, nullptr);
        const QModelIndex folder = files->index(home() + "/Code");
        // QFileSystemModel reads a folder in the background and adds its rows through the event
        // loop, so selecting has to wait for all three.
        ASSERT_TRUE(runUntil([&] { return files->rowCount(folder) == 3; }));
        // "Drei" stays unselected, so an answer that lists the whole folder fails.
        for (const char* name : {"Eins", "Zwei"})
            list->selectionModel()->select(files->index(home() + "/Code/" + name), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        QPushButton* accept = buttons->button(QDialogButtonBox::Open);
        ASSERT_NE(accept, nullptr);
        EXPECT_EQ(accept->text(), "Freigeben");
        EXPECT_TRUE(accept->isEnabled());
        accept->click();
        settle();
        ASSERT_TRUE(chosen.has_value());
        // The order of the selection is not under test; sorting puts "Eins" before "Zwei" for the
        // comparison.
        QStringList sorted = *chosen;
        sorted.sort();
        EXPECT_EQ(sorted.join('|').toStdString(), (home() + "/Code/Eins|" + home() + "/Code/Zwei").toStdString());
    }
}

} // namespace
