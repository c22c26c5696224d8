#pragma once

#include "platform/Text.h"
#include "platform/clouddb/CloudRecord.h"

#include <QString>

namespace pontavo::recordfields {

// How many user-perceived characters a message text or a prompt payload keeps on its record.
inline constexpr qsizetype kMaxTextCharacters = 20000;

// Flags travel as the integers 1 and 0.
inline void setFlag(clouddb::Record& record, const QString& key, bool value) {
    record.set(key, clouddb::FieldValue(qint64(value ? 1 : 0)));
}
// True only for an integer other than 0; anything else (missing, another kind) is false.
inline bool flag(const clouddb::Record& record, const QString& key) {
    return record.int64(key).value_or(0) != 0;
}

inline void setText(clouddb::Record& record, const QString& key, const QString& value) {
    record.set(key, clouddb::FieldValue(value));
}
inline void setInteger(clouddb::Record& record, const QString& key, qint64 value) {
    record.set(key, clouddb::FieldValue(value));
}
inline void setDate(clouddb::Record& record, const QString& key, const QDateTime& value) {
    record.set(key, clouddb::FieldValue(value));
}

} // namespace pontavo::recordfields
