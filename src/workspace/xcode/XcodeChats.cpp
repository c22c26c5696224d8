#include "workspace/xcode/XcodeChats.h"

#include "platform/Files.h"
#include "platform/FolderWatch.h"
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
    std::optional<FolderWatch::Mark> watched; // given by the folder's watch before its files were looked at
};

Conversation conversationNamed(const QString& group, const QString& name) {
    const QByteArray native = QFile::encodeName(name);
    return Conversation{name, group + u'/' + name, native + "/conversation.plist", native + "/metadata.plist", {}, {}, {}, false, {}};
}

// The conversation at its files' current stamps, when they differ from the ones it was read at.
// `links` tells whether either file is a link (whose target may change where no watch sees it).
std::optional<Conversation> changed(const Conversation& c, const Folder& group, bool& links) {
    bool conversationLink = false, metadataLink = false;
    const auto conversationStamp = group.stamp(c.nativeConversation, conversationLink);
    const auto metadataStamp = group.stamp(c.nativeMetadata, metadataLink);
    links = conversationLink || metadataLink;
    if (!conversationStamp) {
        if (!c.read) return std::nullopt;
        Conversation gone = c;
        gone.read = false;
        gone.chat.reset();
        return gone;
    }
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

QHash<QString, XcodeChat> loadEveryConversation(const QString& folder) {
    QHash<QString, XcodeChat> chats;
    const Folder root(folder);
    for (const QString& groupName : rememberedNames(root, groupMemo())) {
        const Folder group(folder + u'/' + groupName);
        auto make = [&group](const QString& name) { return std::optional(conversationNamed(group.path(), name)); };
        auto [conversations, kept] = rememberedItems(group, conversationMemo(), make);
        for (qsizetype i = 0; i < conversations.size(); ++i) {
            // Read-only unless changed: a list still shared with the memo stays so.
            bool links = false;
            if (auto fresh = changed(conversations.at(i), group, links)) {
                conversations[i] = std::move(*fresh);
                kept = false;
            }
            if (const auto& chat = conversations.at(i).chat) chats.insert(chat->sessionID, *chat);
        }
        if (!kept) conversationMemo().store(group, std::move(conversations));
    }
    return chats;
}

// ---- Watched folders: one with no change since its last look is handed back as it was ----

FolderWatch& chatWatch() {
    static FolderWatch watch;
    return watch;
}

WatchedMemo<QStringList>& rootListings() {
    static WatchedMemo<QStringList> memo(chatWatch());
    return memo;
}

WatchedMemo<QList<Conversation>>& watchedGroups() {
    static WatchedMemo<QList<Conversation>> memo(chatWatch());
    return memo;
}

// Every conversation of a whole conversations folder.
struct WatchedChats {
    QHash<QString, XcodeChat> chats;
    bool complete = true; // every folder in it watched
};

WatchedMemo<WatchedChats>& watchedTrees() {
    static WatchedMemo<WatchedChats> memo(chatWatch());
    return memo;
}

// The conversations of a group folder, each at its files' state now; `complete` is cleared
// where a folder cannot be watched.
QList<Conversation> watchedGroup(const QString& path, bool& complete) {
    FolderWatch& watch = chatWatch();
    std::optional<Folder> group; // opened only when something in it is looked at again
    std::optional<FolderWatch::Mark> groupMark;
    QList<Conversation> conversations;
    bool changedAny = false;
    if (auto kept = watchedGroups().find(path)) {
        groupMark = kept->mark;
        conversations = std::move(kept->value);
    } else {
        groupMark = watch.watch(path);
        group.emplace(path);
        auto make = [&path](const QString& name) { return std::optional(conversationNamed(path, name)); };
        conversations = rememberedItems(*group, conversationMemo(), make).items;
        changedAny = true;
    }
    if (!groupMark) complete = false;
    for (qsizetype i = 0; i < conversations.size(); ++i) {
        // Read-only unless changed: a list still shared with the memos stays so.
        const Conversation& c = conversations.at(i);
        if (c.watched && watch.unchangedSince(c.dir, *c.watched)) continue;
        std::optional<FolderWatch::Mark> mark = watch.watch(c.dir);
        if (!group) group.emplace(path);
        bool links = false;
        std::optional<Conversation> fresh = changed(c, *group, links);
        if (links) mark.reset();
        if (!mark) complete = false;
        if (!fresh && !mark && !c.watched) continue;
        Conversation& updated = conversations[i];
        if (fresh) updated = std::move(*fresh);
        updated.watched = mark;
        changedAny = true;
    }
    if (changedAny) {
        conversationMemo().store(*group, conversations);
        if (groupMark) watchedGroups().store(path, *groupMark, conversations);
    }
    return conversations;
}

QHash<QString, XcodeChat> loadWatched(const QString& folder) {
    FolderWatch& watch = chatWatch();
    watch.refresh();
    const std::optional<FolderWatch::Mark> mark = watch.watch(folder);
    if (!mark) return loadEveryConversation(folder);
    const auto kept = watchedTrees().findIfQuiet(folder);
    if (kept && kept->value.complete) return kept->value.chats;
    WatchedChats tree;
    for (const QString& groupName : watchedNames(folder, *mark, rootListings(), groupMemo())) {
        for (const Conversation& c : watchedGroup(folder + u'/' + groupName, tree.complete))
            if (c.chat) tree.chats.insert(c.chat->sessionID, *c.chat);
    }
    // The same map as before where nothing in it changed, so that what was made of it compares at once.
    if (kept && kept->value.chats == tree.chats) tree.chats = kept->value.chats;
    watchedTrees().store(folder, *mark, tree);
    return tree.chats;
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
    chatWatch().clear();
    rootListings().clear();
    watchedGroups().clear();
    watchedTrees().clear();
}

QHash<QString, XcodeChat> XcodeChat::loadAll(const QString& folder) {
    return loadWatched(folder);
}

} // namespace pontavo
