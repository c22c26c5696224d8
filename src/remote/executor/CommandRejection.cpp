/*
 * Decides whether a command record needs an answer from this host, and words the reason when it
 * cannot be decoded. The executor asks awaitsAnswerFrom once ZRCommand::fromRecord has refused a
 * record, then takes the text from undecodableCommandFault. Both read the raw fields, as there is
 * no command object to ask.
 */
#include "remote/executor/CommandRejection.h"

#include "cloud/records/ZRCommand.h"
#include "platform/Text.h"

namespace pontavo {

namespace {

// Enough to recognise a phone's typo; a hostile kind of megabytes is not echoed back whole.
constexpr qsizetype kShownKindLength = 40;

std::optional<QString> textFieldFault(const clouddb::Record& record, const QString& key) {
    if (!record.has(key)) return QStringLiteral("Dem Befehl fehlt das Feld „%1“.").arg(key);
    if (!record.string(key)) return QStringLiteral("Das Feld „%1“ des Befehls ist kein Text.").arg(key);
    return std::nullopt;
}

} // namespace

bool awaitsAnswerFrom(const clouddb::Record& record, const QString& host) {
    if (record.recordType() != ZRCommand::recordType) return false;
    if (record.string(QStringLiteral("status")) != rawValue(ZRCommand::Status::pending)) return false;
    if (!record.has(QStringLiteral("hostID"))) return true;
    // An empty hostID means any Mac, like a missing one. A hostID that is no text matches no host,
    // so the record is left alone.
    const std::optional<QString> target = record.string(QStringLiteral("hostID"));
    return target && (target->isEmpty() || *target == host);
}

std::optional<QString> undecodableCommandFault(const clouddb::Record& record) {
    if (ZRCommand::fromRecord(record)) return std::nullopt;
    for (const QString& key : {QStringLiteral("commandID"), QStringLiteral("sessionID"), QStringLiteral("kind")}) {
        if (auto fault = textFieldFault(record, key)) return fault;
    }
    // The dereference holds because the loop above has already returned for a missing or non-text
    // kind.
    const QString kind = *record.string(QStringLiteral("kind"));
    if (!fromRawValue<ZRCommand::Kind>(kind)) {
        // Forty plain letters are shown whole; forty-one are shown as forty and an ellipsis.
        const QString shown = firstCharacters(kind, kShownKindLength);
        return QStringLiteral("Die Befehlsart „%1“ kennt dieser Host nicht.")
            .arg(shown.size() < kind.size() ? shown + u'…' : shown);
    }
    const QString createdAt = QStringLiteral("createdAt");
    if (!record.has(createdAt)) return QStringLiteral("Dem Befehl fehlt das Feld „%1“.").arg(createdAt);
    if (!record.date(createdAt)) return QStringLiteral("Das Feld „%1“ des Befehls ist kein Datum.").arg(createdAt);
    return QStringLiteral("Der Befehl ist nicht lesbar.");
}

} // namespace pontavo
