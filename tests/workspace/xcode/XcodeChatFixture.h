#pragma once

// Writes Xcode assistant conversation files the way Xcode lays them out: the agent
// configuration as base64 data in an XML property list, the name in a metadata list.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <plist/plist.h>

#include <cstdlib>

namespace pontavo::test::xcodechat {

inline QByteArray agentJson(const QString& sessionID) {
    const QJsonObject inner{{QStringLiteral("sessionID"), sessionID}, {QStringLiteral("other"), 1}};
    const QJsonObject agent{{QStringLiteral("_0"), inner}};
    return QJsonDocument(QJsonObject{{QStringLiteral("agent"), agent}, {QStringLiteral("model"), QStringLiteral("x")}})
        .toJson(QJsonDocument::Compact);
}

// The base64 text broken into indented lines, as Xcode writes it.
inline QByteArray conversationPlist(const QByteArray& payload) {
    const QByteArray base64 = payload.toBase64();
    QByteArray wrapped;
    for (qsizetype i = 0; i < base64.size(); i += 36) wrapped += "\n\t\t" + base64.mid(i, 36);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>title</key>\n\t<string>x</string>\n"
           "\t<key>assistantConfiguration</key>\n\t<data>" + wrapped + "\n\t</data>\n"
           "\t<key>messages</key>\n\t<data>AAAA</data>\n</dict>\n</plist>\n";
}

// A metadata list whose "name" is `value` (taken over), XML or binary.
inline QByteArray metadataPlist(plist_t value, bool binary) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "name", value);
    plist_dict_set_item(dict, "created", plist_new_uint(3));
    char* out = nullptr;
    uint32_t length = 0;
    if (binary) {
        plist_to_bin(dict, &out, &length);
    } else {
        plist_to_xml(dict, &out, &length);
    }
    QByteArray bytes(out, length);
    std::free(out);
    plist_free(dict);
    return bytes;
}

inline QByteArray metadataNamed(const QString& name) {
    return metadataPlist(plist_new_string(name.toUtf8().constData()), false);
}

} // namespace pontavo::test::xcodechat
