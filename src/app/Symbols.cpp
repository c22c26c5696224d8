/*
 * Draws bundled SVG resources in one colour, singly as a pixmap or as an icon made of eight. The
 * colour enters as text, replacing currentColor in the source before it is parsed.
 */
#include "app/Symbols.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace pontavo {

QPixmap symbolPixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio) {
    QFile file(QStringLiteral(":/symbols/") + name + QStringLiteral(".svg"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray svg = file.readAll();
    // HexRgb carries no alpha, so transparency is applied through the painter's opacity instead.
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return {};
    const int pixels = qRound(size * devicePixelRatio);
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setOpacity(color.alphaF());
    renderer.render(&painter);
    painter.end();
    // A size of 24 at ratio 2 has 48 by 48 pixels and, once marked, still measures 24 units.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon symbolIcon(const QString& name, const QColor& color) {
    QIcon icon;
    for (const int size : {16, 24, 32, 48})
        for (const qreal ratio : {1.0, 2.0}) {
            const QPixmap pixmap = symbolPixmap(name, color, size, ratio);
            // One failed size gives a null icon, not a partial one.
            if (pixmap.isNull()) return {};
            icon.addPixmap(pixmap);
        }
    return icon;
}

} // namespace pontavo
