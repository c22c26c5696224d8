#pragma once

#include <QString>

class QPushButton;
class QWidget;

namespace pontavo {

// A push button in the small control size.
QPushButton* smallButton(const QString& text, QWidget* parent);
// A button drawn as a link, in the caption font.
QPushButton* linkButton(const QString& text, QWidget* parent);
// A row's leading symbol at the caption's size, in the secondary colour.
QWidget* captionSymbol(const QString& symbol, QWidget* parent);

} // namespace pontavo
