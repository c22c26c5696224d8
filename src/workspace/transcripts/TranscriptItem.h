#pragma once

#include "workspace/transcripts/FileChange.h"

#include <QDateTime>
#include <QHashFunctions>
#include <QString>

#include <optional>

namespace pontavo {

// One display row of a transcript: a text, a thinking block, a tool call, an image.
struct TranscriptItem {
    enum class Role { user, assistant, tool, thinking, image };

    QString id;   // unique within the transcript, derived from the line's uuid
    Role role = Role::user;
    QString text; // for an image item, its own id
    std::optional<QDateTime> date;
    std::optional<FileChange> fileChange; // on tool items of the file-editing tools
    std::optional<QString> toolUseID;     // on tool items

    // "user", "assistant", "tool", "thinking", "image": the message record's role names.
    static QString roleName(Role role);

    friend bool operator==(const TranscriptItem&, const TranscriptItem&) = default;
};

size_t qHash(const TranscriptItem& item, size_t seed = 0);

} // namespace pontavo
