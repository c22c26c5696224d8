#pragma once

#include "cloud/records/RawValue.h"
#include "platform/clouddb/CloudRecord.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace pontavo {

// One command of the phone. The phone writes these; the host reads them and changes only
// their "status" and "error" keys on the fetched record.
struct ZRCommand {
    enum class Kind {
        send, interrupt, answer, setModel, setMode, fetchImage, newSession,
        purge, browse, git, xcode, setPaused, setApprovalHint,
    };
    enum class Status { pending, done, failed };

    QString id;
    QString sessionID;
    Kind kind = Kind::send;
    QString text;
    QString promptID;
    QString answerJSON;
    QDateTime createdAt;
    Status status = Status::pending;
    QString error;
    QStringList attachmentIDs;
    QString hostID; // empty: any Mac

    static inline const QString recordType = QStringLiteral("ZRCommand");
    // "cmd-" + command identifier.
    static clouddb::RecordID recordID(const QString& id);

    clouddb::Record toRecord() const;
    static std::optional<ZRCommand> fromRecord(const clouddb::Record& record);

    // A send or a new session ends a pause of publishing.
    bool resumesPublishing() const { return kind == Kind::send || kind == Kind::newSession; }

    friend bool operator==(const ZRCommand&, const ZRCommand&) = default;
};

template<>
struct EnumRawValues<ZRCommand::Kind> {
    static constexpr std::array names{"send", "interrupt", "answer", "setModel", "setMode",
                                      "fetchImage", "newSession", "purge", "browse", "git",
                                      "xcode", "setPaused", "setApprovalHint"};
};
template<>
struct EnumRawValues<ZRCommand::Status> {
    static constexpr std::array names{"pending", "done", "failed"};
};

} // namespace pontavo
