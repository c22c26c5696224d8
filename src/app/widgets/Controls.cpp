#include "app/widgets/Controls.h"

#include "app/Symbols.h"
#include "app/widgets/TextStyles.h"

#include <QLabel>
#include <QPushButton>

namespace pontavo {

QPushButton* smallButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFont(styledFont(button->font(), TextStyle::Subheadline));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(styledFont(button->font(), TextStyle::Caption));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; padding: 0; text-align: left; }"
                                         "QPushButton:focus { text-decoration: underline; }"));
    return button;
}

QWidget* captionSymbol(const QString& symbol, QWidget* parent) {
    auto* label = new QLabel(parent);
    const int size = QFontMetrics(styledFont(label->font(), TextStyle::Caption)).height();
    label->setPixmap(symbolPixmap(symbol, secondaryColor(label->palette()), size, label->devicePixelRatioF()));
    label->setFixedSize(size, size);
    return label;
}

} // namespace pontavo
