#pragma once

// Small readers over simdjson's DOM, shared by the agent protocol and the transcript reader: a
// key that is missing or holds another JSON type reads as absent.

#include <QString>

#include <simdjson.h>

#include <optional>
#include <string_view>

namespace pontavo::jsonview {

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

inline QString text(const std::optional<std::string_view>& s) { return s ? text(*s) : QString(); }

// A parser per thread: parsing is the hot path and a parser keeps its buffers between lines.
// The elements it hands out live until the next parse on the same thread.
simdjson::dom::parser& threadParser();

// One JSON object; `padded`: simdjson's padding may be read behind `json`. Numbers simdjson
// refuses (beyond 64 bits or beyond a double) are valid JSON all the same: they are brought
// within range and the text parsed again, so such a line is not lost over one number.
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

} // namespace pontavo::jsonview
