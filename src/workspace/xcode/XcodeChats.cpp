#include "workspace/xcode/XcodeChats.h"

#include "platform/Files.h"
#include "platform/Paths.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>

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

// What one conversation folder gave, by folder path. An entry counts only while both files
// carry the same stamps, so the result never differs from a fresh read; discovery runs every
// few seconds and conversations rarely change.
class ConversationCache {
public:
    // `name`: a conversation folder inside `group`.
    std::optional<XcodeChat> read(const Folder& group, const QString& name) {
        const QString dir = group.path() + u'/' + name;
        const QString conversationFile = dir + QStringLiteral("/conversation.plist");
        const QString metadataFile = dir + QStringLiteral("/metadata.plist");
        const auto conversationStamp = group.stamp(name + QStringLiteral("/conversation.plist"));
        if (!conversationStamp) return std::nullopt;
        const auto metadataStamp = group.stamp(name + QStringLiteral("/metadata.plist"));
        {
            const std::lock_guard lock(m_mutex);
            const auto it = m_entries.constFind(dir);
            if (it != m_entries.cend() && it->conversation == *conversationStamp && it->metadata == metadataStamp) {
                return it->chat;
            }
        }
        std::optional<XcodeChat> chat;
        if (const auto id = XcodeChat::readSessionID(conversationFile)) chat = XcodeChat{*id, propertyListString(metadataFile, "name")};
        const std::lock_guard lock(m_mutex);
        // Bounded: a host with more conversations than this only reads more often.
        if (m_entries.size() >= 50'000) m_entries.clear();
        m_entries.insert(dir, Entry{*conversationStamp, metadataStamp, chat});
        return chat;
    }

    void clear() {
        const std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

private:
    struct Entry {
        FileStamp conversation;
        std::optional<FileStamp> metadata;
        std::optional<XcodeChat> chat;
    };
    std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
};

ConversationCache& conversationCache() {
    static ConversationCache cache;
    return cache;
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
    conversationCache().clear();
}

QHash<QString, XcodeChat> XcodeChat::loadAll(const QString& folder) {
    QHash<QString, XcodeChat> chats;
    for (const QString& groupName : folderEntryNames(folder)) {
        const Folder group(folder + u'/' + groupName);
        for (const QString& conversation : group.names()) {
            if (auto chat = conversationCache().read(group, conversation)) chats.insert(chat->sessionID, *chat);
        }
    }
    return chats;
}

} // namespace pontavo
