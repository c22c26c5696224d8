#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace pontavo {

// One conversation of Xcode's Coding Assistant with the agent. Read from Xcode's own
// property lists, never written.
struct XcodeChat {
    QString sessionID;           // lower-cased agent session identifier
    std::optional<QString> name; // the name Xcode gave the conversation

    friend bool operator==(const XcodeChat&, const XcodeChat&) = default;

    // ~/Library/Developer/Xcode/UserData/CodingAssistant
    static QString conversationsFolder();

    // Every conversation two levels below `folder`, by lower-cased session identifier; where
    // two name the same session the one listed later wins. Never fails; blocking.
    static QHash<QString, XcodeChat> loadAll(const QString& folder);

    // The session identifier inside a "conversation.plist", lower-cased. Searched as bytes,
    // so a binary property list yields nothing.
    static std::optional<QString> readSessionID(const QString& conversationFile);

    // `loadAll` remembers what each conversation folder gave while the file system reports no
    // change of it (or, where it cannot be watched, while its files keep their size and
    // modification time); this forgets it (benchmarks measure the first load with it).
    static void clearCache();
};

} // namespace pontavo
