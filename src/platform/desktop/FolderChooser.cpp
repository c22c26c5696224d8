/*
 * Builds a new folder dialog for each request, adapts its inner widgets to the request and opens
 * it without waiting. The dialog deletes itself after closing, and its finished signal hands the
 * answer to the callback, so no state is kept between calls.
 */
#include "platform/desktop/FolderChooser.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

namespace pontavo {

FolderChooser::~FolderChooser() = default;

void DialogFolderChooser::choose(QWidget* parent, const Request& request, std::function<void(QStringList)> done) {
    auto* dialog = new QFileDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    // The desktop's own dialogs choose one folder at most; the toolkit's dialog can take several.
    dialog->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    dialog->setDirectory(QDir::homePath());
    dialog->setLabelText(QFileDialog::Accept, request.acceptLabel);
    // The inner views are found by their object names; when none matches, the dialog still opens,
    // with its selection mode unchanged.
    if (request.multiple)
        for (QAbstractItemView* view : dialog->findChildren<QAbstractItemView*>(Qt::FindChildrenRecursively))
            if (view->objectName() == QLatin1String("listView") || view->objectName() == QLatin1String("treeView"))
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    if (!request.message.isEmpty()) {
        if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
            auto* message = new QLabel(request.message, dialog);
            message->setWordWrap(true);
            // Rows count from 0, so rowCount() is the first free row: with 4 rows the label goes
            // into row 4, across all columns.
            grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        done(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
    });
    dialog->open();
}

} // namespace pontavo
