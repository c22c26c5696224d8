#pragma once

#include <QString>

#include <functional>

class QMessageBox;
class QPushButton;
class QWidget;

namespace pontavo {

// A push button in the small control size.
QPushButton* smallButton(const QString& text, QWidget* parent);
// A button drawn as a link, in the caption font.
QPushButton* linkButton(const QString& text, QWidget* parent);
// A row's leading symbol at the caption's size, in the secondary colour.
QWidget* captionSymbol(const QString& symbol, QWidget* parent);

// A text for a button or menu item that shows each "&" instead of making a shortcut of it.
QString literalText(QString text);

// A question with one action beside "Abbrechen", opened window-modal over `parent` without
// waiting. However it closes, `closed` runs, after `confirmed` when the action was chosen. A
// destructive action is not the default button.
QMessageBox* openConfirmation(QWidget* parent, const QString& title, const QString& message, const QString& action,
                              bool destructive, std::function<void()> confirmed, std::function<void()> closed);

} // namespace pontavo
