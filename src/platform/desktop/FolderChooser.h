#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace pontavo {

// Asks the user for folders. The dialog is window-modal over `parent` and does not block: the
// answer comes later through `done`, with the chosen folders in the dialog's order, or an empty
// list when the user cancelled.
class FolderChooser {
public:
    struct Request {
        QString acceptLabel; // the confirming button's text
        QString message;     // shown above the folders
        bool multiple = true;
    };

    virtual ~FolderChooser();
    virtual void choose(QWidget* parent, const Request& request, std::function<void(QStringList)> done) = 0;
};

// The toolkit's own file dialog, limited to folders. Several folders can be chosen at once.
class DialogFolderChooser : public FolderChooser {
public:
    void choose(QWidget* parent, const Request& request, std::function<void(QStringList)> done) override;
};

} // namespace pontavo
