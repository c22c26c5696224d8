#pragma once

#include "agent/prompts/AgentPrompt.h"
#include "cloud/records/RawValue.h"
#include "platform/clouddb/CloudRecord.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace pontavo {

// One question of a question prompt: the agent's own question value, with the same JSON keys.
using ZRQuestion = AgentQuestion;

// One open request of the agent, mirrored to the phone.
struct ZRPrompt {
    enum class Kind { question, plan, permission };
    enum class Status { open, answered };

    // The question tool's input inside a question prompt's payload.
    using Input = AgentPrompt::Input;

    QString id;
    QString sessionID;
    Kind kind = Kind::question;
    QString summary;
    QString payload;
    QDateTime createdAt;
    Status status = Status::open;
    QString alwaysLabel;
    QString hostID;

    static inline const QString recordType = QStringLiteral("ZRPrompt");
    // "prompt-" + request identifier.
    static clouddb::RecordID recordID(const QString& id);

    clouddb::Record toRecord() const;
    static std::optional<ZRPrompt> fromRecord(const clouddb::Record& record);

    // The questions of the payload (whatever the kind); empty when it does not decode.
    std::vector<ZRQuestion> questions() const;

    friend bool operator==(const ZRPrompt&, const ZRPrompt&) = default;
};

template<>
struct EnumRawValues<ZRPrompt::Kind> {
    static constexpr std::array names{"question", "plan", "permission"};
};
template<>
struct EnumRawValues<ZRPrompt::Status> {
    static constexpr std::array names{"open", "answered"};
};

} // namespace pontavo
