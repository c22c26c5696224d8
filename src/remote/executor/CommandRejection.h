#pragma once

#include "platform/clouddb/CloudRecord.h"

#include <QString>

#include <optional>

namespace pontavo {

// A command record that waits for this host's answer: of the command type, "pending", and
// addressed to any Mac or to `host`. It may still fail to decode.
bool awaitsAnswerFrom(const clouddb::Record& record, const QString& host);

// What keeps a pending command record from decoding, as the German text the phone shows on
// it; none when it decodes.
std::optional<QString> undecodableCommandFault(const clouddb::Record& record);

} // namespace pontavo
