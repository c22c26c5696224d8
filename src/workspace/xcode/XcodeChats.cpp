#include "workspace/xcode/XcodeChats.h"

#include "platform/Files.h"
#include "platform/Paths.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

namespace pontavo {

namespace {

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

std::optional<QString> sessionIDFromBytes(QByteArrayView bytes) {
    static const QByteArray keyMarker("<key>assistantConfiguration</key>");
    static const QByteArray dataOpen("<data>");
    static const QByteArray dataClose("</data>");

    const qsizetype key = bytes.indexOf(keyMarker);
    if (key < 0) return std::nullopt;
    const qsizetype open = bytes.indexOf(dataOpen, key + keyMarker.size());
    if (open < 0) return std::nullopt;
    const qsizetype begin = open + dataOpen.size();
    const qsizetype close = bytes.indexOf(dataClose, begin);
    if (close < 0) return std::nullopt;

    // The property list's layout puts line breaks and tabs into the base64 text.
    QByteArray base64;
    base64.reserve(close - begin);
    for (char c : bytes.sliced(begin, close - begin)) {
        if (isBase64Character(c)) base64 += c;
    }
    const auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;

    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError || !json.isObject()) return std::nullopt;
    const QJsonValue agent = json.object().value(QStringLiteral("agent"));
    if (!agent.isObject()) return std::nullopt;
    const QJsonValue first = agent.toObject().value(QStringLiteral("_0"));
    if (!first.isObject()) return std::nullopt;
    const QJsonValue id = first.toObject().value(QStringLiteral("sessionID"));
    if (!id.isString()) return std::nullopt;
    return id.toString().toLower();
}

// A conversation folder of a workspace group, with what its files gave. What was read counts
// only while both files carry the same stamps, so the result never differs from a fresh read;
// discovery runs every few seconds and conversations rarely change.
struct Conversation {
    QString name;
    QString dir;
    QByteArray nativeConversation; // the files' paths inside the group, as the file system has them
    QByteArray nativeMetadata;
    std::optional<FileStamp> conversationStamp; // of the files `chat` was read from
    std::optional<FileStamp> metadataStamp;
    std::optional<XcodeChat> chat;
    bool read = false;
};

Conversation conversationNamed(const QString& group, const QString& name) {
    const QByteArray native = QFile::encodeName(name);
    return Conversation{name, group + u'/' + name, native + "/conversation.plist", native + "/metadata.plist", {}, {}, {}, false};
}

// The conversation at its files' current stamps, when they differ from the ones it was read at.
std::optional<Conversation> changed(const Conversation& c, const Folder& group) {
    const auto conversationStamp = group.stamp(c.nativeConversation);
    if (!conversationStamp) {
        if (!c.read) return std::nullopt;
        Conversation gone = c;
        gone.read = false;
        gone.chat.reset();
        return gone;
    }
    const auto metadataStamp = group.stamp(c.nativeMetadata);
    if (c.read && c.conversationStamp == conversationStamp && c.metadataStamp == metadataStamp) return std::nullopt;
    Conversation fresh = c;
    fresh.chat.reset();
    if (const auto id = XcodeChat::readSessionID(c.dir + QStringLiteral("/conversation.plist")))
        fresh.chat = XcodeChat{*id, propertyListString(c.dir + QStringLiteral("/metadata.plist"), "name")};
    fresh.conversationStamp = conversationStamp;
    fresh.metadataStamp = metadataStamp;
    fresh.read = true;
    return fresh;
}

FolderMemo<QList<Conversation>>& conversationMemo() {
    static FolderMemo<QList<Conversation>> memo;
    return memo;
}

FolderMemo<QStringList>& groupMemo() {
    static FolderMemo<QStringList> memo;
    return memo;
}

} // namespace

QString XcodeChat::conversationsFolder() {
    return paths::home() + QStringLiteral("/Library/Developer/Xcode/UserData/CodingAssistant");
}

std::optional<QString> XcodeChat::readSessionID(const QString& conversationFile) {
    // Only a regular file: a FIFO would stall discovery, a device feed it without end.
    struct stat st {};
    const FileDescriptor fd = openRegularFile(conversationFile, st);
    if (!fd.isOpen() || st.st_size <= 0) return std::nullopt;
    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return std::nullopt;
    const qint64 size = st.st_size;
    if (const uchar* mapped = file.map(0, size)) {
        return sessionIDFromBytes(QByteArrayView(reinterpret_cast<const char*>(mapped), size));
    }
    // Files that cannot be mapped (such as on some network file systems) are read instead.
    const QByteArray bytes = file.readAll();
    return sessionIDFromBytes(bytes);
}

void XcodeChat::clearCache() {
    conversationMemo().clear();
    groupMemo().clear();
}

QHash<QString, XcodeChat> XcodeChat::loadAll(const QString& folder) {
    QHash<QString, XcodeChat> chats;
    const Folder root(folder);
    for (const QString& groupName : rememberedNames(root, groupMemo())) {
        const Folder group(folder + u'/' + groupName);
        auto make = [&group](const QString& name) { return std::optional(conversationNamed(group.path(), name)); };
        auto [conversations, kept] = rememberedItems(group, conversationMemo(), make);
        for (qsizetype i = 0; i < conversations.size(); ++i) {
            // Read-only unless changed: a list still shared with the memo stays so.
            if (auto fresh = changed(conversations.at(i), group)) {
                conversations[i] = std::move(*fresh);
                kept = false;
            }
            if (const auto& chat = conversations.at(i).chat) chats.insert(chat->sessionID, *chat);
        }
        if (!kept) conversationMemo().store(group, std::move(conversations));
    }
    return chats;
}

} // namespace pontavo
