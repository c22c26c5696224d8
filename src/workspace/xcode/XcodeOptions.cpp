/*
 * Turns the options into one JSON object, with the destinations in their vector order and each
 * carrying its four texts as strings; an empty scheme or destination list still appears, as an
 * empty array.
 */
#include "workspace/xcode/XcodeOptions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace pontavo {

QByteArray XcodeOptions::toJson() const {
    QJsonArray list;
    for (const auto& d : destinations) {
        list.append(QJsonObject{{QStringLiteral("id"), d.id},
                                {QStringLiteral("name"), d.name},
                                {QStringLiteral("kind"), d.kind},
                                {QStringLiteral("detail"), d.detail}});
    }
    const QJsonObject root{{QStringLiteral("container"), container},
                           {QStringLiteral("schemes"), QJsonArray::fromStringList(schemes)},
                           {QStringLiteral("destinations"), list}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

} // namespace pontavo
