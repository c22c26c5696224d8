/*
 * Makes small widgets shared by the app's views, plus a confirmation box that reports through
 * callbacks. The buttons and the symbol take their fonts or size from the text styles. The box
 * returns at once, and its outcome arrives later through its `finished` signal.
 */
#include "app/widgets/Controls.h"

#include "app/Symbols.h"
#include "app/widgets/TextStyles.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace pontavo {

QPushButton* smallButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFont(styledFont(button->font(), TextStyle::subheadline));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(styledFont(button->font(), TextStyle::caption));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; padding: 0; text-align: left; }"
                                         "QPushButton:focus { text-decoration: underline; }"));
    return button;
}

// Qt reads "&&" in a button text as one visible ampersand, so "A & B" becomes "A && B".
QString literalText(QString text) { return text.replace(u'&', QStringLiteral("&&")); }

QWidget* captionSymbol(const QString& symbol, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The caption font's line height is the side of the square, so the symbol matches the text
    // beside it. Colour and pixel ratio are read once, when the label is made.
    const int size = QFontMetrics(styledFont(label->font(), TextStyle::caption)).height();
    label->setPixmap(symbolPixmap(symbol, secondaryColor(label->palette()), size, label->devicePixelRatioF()));
    label->setFixedSize(size, size);
    return label;
}

QMessageBox* openConfirmation(QWidget* parent, const QString& title, const QString& message, const QString& action,
                              bool destructive, std::function<void()> confirmed, std::function<void()> closed) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
    box->setInformativeText(message);
    QPushButton* confirm = box->addButton(action, destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    QPushButton* cancel =
        box->addButton(QCoreApplication::translate("Confirmation", "Abbrechen"), QMessageBox::RejectRole);
    // Return triggers the default button, so a destructive action needs a deliberate choice.
    box->setDefaultButton(destructive ? cancel : confirm);
    box->setEscapeButton(cancel);
    // The box deletes itself after closing, so a caller must not keep the returned pointer beyond
    // that without tracking its lifetime.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, confirm, confirmed = std::move(confirmed), closed = std::move(closed)] {
                         // Escape counts as the cancel button and therefore skips `confirmed`.
                         // `closed` is called without a check, so it must hold a function;
                         // `confirmed` must too once the action is chosen.
                         if (box->clickedButton() == confirm) confirmed();
                         closed();
                     });
    box->open();
    return box;
}

} // namespace pontavo
