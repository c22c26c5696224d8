/*
 * Keeps one simdjson parser per thread, parses single JSON objects with it, and drops its buffers
 * once they have grown large.
 */
#include "platform/SimdJson.h"

#include "platform/Json.h"

namespace pontavo::jsonview {

simdjson::dom::parser& threadParser() {
    thread_local simdjson::dom::parser parser;
    return parser;
}

ParserTrim::~ParserTrim() {
    constexpr size_t kKeep = 1u << 20;
    auto& parser = threadParser();
    // Elements obtained from the old parser end here, so results must be used up before the guard
    // leaves scope.
    if (parser.capacity() > kKeep) parser = simdjson::dom::parser();
}

std::optional<object> parseObject(simdjson::dom::parser& parser, std::string_view json, bool padded) {
    element e;
    const auto parsed = parser.parse(json.data(), json.size(), !padded).get(e);
    if (parsed == simdjson::NUMBER_ERROR || parsed == simdjson::NUMBER_OUT_OF_RANGE) {
        const auto normal = numbersWithinRange(json);
        // Passing true makes simdjson copy the rewritten text into a padded buffer.
        if (!normal || parser.parse(normal->constData(), static_cast<size_t>(normal->size()), true).get(e) != simdjson::SUCCESS)
            return std::nullopt;
    } else if (parsed != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return asObject(e);
}

std::optional<object> parseObject(std::string_view json) { return parseObject(threadParser(), json, false); }

} // namespace pontavo::jsonview
