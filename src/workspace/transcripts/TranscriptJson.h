#pragma once

// The transcript code's readers of lines, over the platform's simdjson readers.

#include "platform/SimdJson.h"
#include "workspace/transcripts/TranscriptItem.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <simdjson.h>

#include <optional>
#include <string_view>

namespace pontavo::transcriptjson {

using namespace jsonview;

// The base name of a tool: what follows the last "__" (the whole name without one).
inline std::string_view baseNameOf(std::string_view name) {
    const auto pos = name.rfind("__");
    return pos == std::string_view::npos ? name : name.substr(pos + 2);
}

// An ISO 8601 date and time with a zone ("2025-01-02T03:04:05.678Z", "+02:00" offsets,
// any number of fraction digits); anything else reads as absent.
std::optional<QDateTime> parseTimestamp(std::string_view text);

// The top-level keys of a transcript line, looked up once.
struct LineView {
    object line;
    std::optional<std::string_view> type;
    std::optional<std::string_view> uuid;
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> gitBranch;
    bool sidechain = false;
    bool meta = false;
    std::optional<object> message;

    explicit LineView(const object& o);

    // The timestamp read as a date (absent when missing or unreadable); read once per line.
    const std::optional<QDateTime>& date() const {
        if (!m_date) m_date = timestamp ? parseTimestamp(*timestamp) : std::nullopt;
        return *m_date;
    }
    std::optional<element> content() const { return message ? field(*message, "content") : std::nullopt; }

private:
    mutable std::optional<std::optional<QDateTime>> m_date;
};

} // namespace pontavo::transcriptjson

namespace pontavo::transcriptjson {

class ContextFileCache;

// Within its lifetime, files read for diff context on this thread are kept and reused while
// unchanged on disk. Held by the reader for one call.
class ContextFileScope {
public:
    ContextFileScope();
    ~ContextFileScope();
    ContextFileScope(const ContextFileScope&) = delete;
    ContextFileScope& operator=(const ContextFileScope&) = delete;

private:
    ContextFileCache* m_cache = nullptr;
};

// True exactly when `TranscriptReader::makeFileChange` of the block gives a change, without
// computing it (no diff, no file read).
bool makesFileChange(const object& block);

// How much of each item a read builds: all of it, or what the statistics count of it: the role
// and, for a file change, its path and line counts. Mid-turn messages, answers and questions
// are built whole either way (the reader compares the first, and all are rare).
enum class ItemDetail { full, counted };

// `TranscriptReader::makeFileChange` of the block without its diff: the path and the line
// counts, with no diff text built and no context file read.
std::optional<FileChange> countedFileChange(const object& block);

// The line steps of `TranscriptReader::parseLine` and `createdFileToolIDs` on a viewed line.
void appendItems(const LineView& line, QList<TranscriptItem>& out, ItemDetail detail = ItemDetail::full);
QStringList createdFileIDsOf(const LineView& line);

} // namespace pontavo::transcriptjson
