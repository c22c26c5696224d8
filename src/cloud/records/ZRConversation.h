/*
 * Holds the state of one session and declares how it becomes a cloud record. The session
 * identifier gives the record its name; the other members are plain data that toRecord copies into
 * fields.
 */
#pragma once

#include "cloud/records/RawValue.h"
#include "cloud/records/ZRStats.h"
#include "platform/clouddb/CloudRecord.h"

#include <QDateTime>
#include <QString>

namespace pontavo {

// One agent session as the phone sees it. The host only writes these records.
struct ZRConversation {
    // rawValue uses the case as an index into the names at the end, so both lists must keep the
    // same order.
    enum class Status { idle, running, waiting };

    QString sessionID;
    QString title;
    QString projectPath;
    QString projectName;
    QDateTime lastActivity;
    Status status = Status::idle;
    bool drivenByXcode = false;
    bool controlledByPhone = false;
    bool hasOpenChanges = false;
    ZRStats stats;
    QString transcriptPath;
    QString resumeCommand;
    QString modelSetting;
    QString modeSetting;
    QString hostID;
    QString hostName;

    static inline const QString recordType = QStringLiteral("ZRConversation");
    // "conv-" + session identifier.
    static clouddb::RecordID recordID(const QString& sessionID);

    clouddb::Record toRecord() const;

    // Compares every member, so two states that differ only in `lastActivity` are unequal.
    friend bool operator==(const ZRConversation&, const ZRConversation&) = default;
};

template<>
struct EnumRawValues<ZRConversation::Status> {
    static constexpr std::array names{"idle", "running", "waiting"};
};

} // namespace pontavo
