/*
 * Describes one transcript item and its conversion to and from a cloud record. The session
 * identifier and the position form its identity; the remaining members are content that can change
 * without changing the record name.
 */
#pragma once

#include "cloud/records/RawValue.h"
#include "platform/clouddb/CloudRecord.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace pontavo {

// One transcript item of a conversation.
struct ZRMessage {
    // The order must match the names at the end, which are indexed by case.
    enum class Role { user, assistant, tool, thinking, image };

    QString sessionID;
    qint64 position = 0;
    Role role = Role::user;
    QString text;
    // Unset means the record has no date; no substitute time is filled in.
    std::optional<QDateTime> date;
    std::optional<QString> changePath;
    qint64 linesAdded = 0;
    qint64 linesRemoved = 0;
    bool changeIsNew = false;

    static inline const QString recordType = QStringLiteral("ZRMessage");
    // "msg-" + session identifier + "-" + position.
    static clouddb::RecordID recordID(const QString& sessionID, qint64 position);

    // The message's identity: session identifier + "-" + position.
    QString id() const;

    clouddb::Record toRecord() const;
    static std::optional<ZRMessage> fromRecord(const clouddb::Record& record);

    // Compares content as well as identity, so two messages with equal id() can still be unequal.
    friend bool operator==(const ZRMessage&, const ZRMessage&) = default;
};

template<>
struct EnumRawValues<ZRMessage::Role> {
    static constexpr std::array names{"user", "assistant", "tool", "thinking", "image"};
};

} // namespace pontavo
