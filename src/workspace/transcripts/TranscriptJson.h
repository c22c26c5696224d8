#pragma once

// Small readers over simdjson's DOM for the transcript code: a key that is missing or holds
// another JSON type reads as absent.

#include "workspace/transcripts/TranscriptItem.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <simdjson.h>

#include <optional>
#include <string_view>

namespace pontavo::transcriptjson {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

inline QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

inline std::optional<element> field(const object& o, std::string_view key) {
    element e;
    if (o.at_key(key).get(e) != simdjson::SUCCESS) return std::nullopt;
    return e;
}

inline std::optional<std::string_view> asString(const element& e) {
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
}
inline std::optional<object> asObject(const element& e) {
    object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
    return o;
}
inline std::optional<array> asArray(const element& e) {
    array a;
    if (e.get_array().get(a) != simdjson::SUCCESS) return std::nullopt;
    return a;
}

// A list every element of which is an object; a list holding anything else reads as absent.
inline std::optional<array> asObjectList(const element& e) {
    auto a = asArray(e);
    if (!a) return std::nullopt;
    for (element x : *a)
        if (!x.is_object()) return std::nullopt;
    return a;
}

inline std::optional<std::string_view> stringField(const object& o, std::string_view key) {
    auto e = field(o, key);
    return e ? asString(*e) : std::nullopt;
}
inline std::optional<object> objectField(const object& o, std::string_view key) {
    auto e = field(o, key);
    return e ? asObject(*e) : std::nullopt;
}
inline std::optional<array> arrayField(const object& o, std::string_view key) {
    auto e = field(o, key);
    return e ? asArray(*e) : std::nullopt;
}
inline std::optional<array> objectListField(const object& o, std::string_view key) {
    auto e = field(o, key);
    return e ? asObjectList(*e) : std::nullopt;
}
inline bool isTrue(const object& o, std::string_view key) {
    auto e = field(o, key);
    bool b = false;
    return e && e->get_bool().get(b) == simdjson::SUCCESS && b;
}

// An integer value (a whole number written without fraction, within 64 bits), else 0.
inline qint64 integerField(const object& o, std::string_view key) {
    auto e = field(o, key);
    if (!e) return 0;
    int64_t i = 0;
    if (e->get_int64().get(i) == simdjson::SUCCESS) return i;
    return 0;
}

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

// A parser per thread: parsing is the hot path and a parser keeps its buffers between lines.
// The elements it hands out live until the next parse on the same thread.
simdjson::dom::parser& threadParser();
// One JSON object; `padded`: simdjson's padding may be read behind `json`. Numbers simdjson
// refuses (beyond 64 bits or beyond a double) are brought within range and the text parsed
// again, so such a line still gives its items.
std::optional<object> parseObject(simdjson::dom::parser& parser, std::string_view json, bool padded);
std::optional<object> parseObject(std::string_view json); // on the thread's parser, unpadded

// A parser keeps buffers of about 15 bytes per byte of the longest line it has seen (a line
// with a large screenshot runs to megabytes). Entry points that parse hold one of these so a
// pool thread does not keep that memory once the call is over.
class ParserTrim {
public:
    ParserTrim() = default;
    ~ParserTrim();
    ParserTrim(const ParserTrim&) = delete;
    ParserTrim& operator=(const ParserTrim&) = delete;
};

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

// The line steps of `TranscriptReader::parseLine` and `createdFileToolIDs` on a viewed line.
void appendItems(const LineView& line, QList<TranscriptItem>& out);
QStringList createdFileIDsOf(const LineView& line);

} // namespace pontavo::transcriptjson
