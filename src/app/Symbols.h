#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace pontavo {

// The host's bundled symbols, by their interface names ("paperclip", "stop.fill" …), drawn in
// one colour. An unknown name gives a null icon.
QIcon symbolIcon(const QString& name, const QColor& color);
QPixmap symbolPixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);

} // namespace pontavo
