#pragma once

#include "cloud/RawValue.h"
#include "platform/clouddb/CloudRecord.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace pontavo {

// One question of a question prompt, as the agent's question tool gives it.
struct ZRQuestion {
    struct Option {
        QString label;
        std::optional<QString> description;
        friend bool operator==(const Option&, const Option&) = default;
    };

    QString question;
    std::optional<QString> header;
    std::vector<Option> options;
    std::optional<bool> multiSelect;

    friend bool operator==(const ZRQuestion&, const ZRQuestion&) = default;
};

// One open request of the agent, mirrored to the phone.
struct ZRPrompt {
    enum class Kind { Question, Plan, Permission };
    enum class Status { Open, Answered };

    // The question tool's input inside a question prompt's payload.
    struct Input {
        std::vector<ZRQuestion> questions;
        friend bool operator==(const Input&, const Input&) = default;
    };

    QString id;
    QString sessionID;
    Kind kind = Kind::Question;
    QString summary;
    QString payload;
    QDateTime createdAt;
    Status status = Status::Open;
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
