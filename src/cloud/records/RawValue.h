#pragma once

#include <QLatin1StringView>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>

namespace pontavo {

// The raw values of an enumeration, one per case in declaration order. Each record enumeration
// specialises this next to its type.
template<typename E>
struct EnumRawValues;

template<typename E>
concept RecordEnum = requires { EnumRawValues<E>::names; };

template<RecordEnum E>
QString rawValue(E value) {
    return QLatin1StringView(EnumRawValues<E>::names[static_cast<std::size_t>(value)]);
}

// The case whose raw value equals `text` exactly: no trimming, no case folding.
template<RecordEnum E>
std::optional<E> fromRawValue(const QString& text) {
    const auto& names = EnumRawValues<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (text == QLatin1StringView(names[i])) return static_cast<E>(i);
    }
    return std::nullopt;
}

} // namespace pontavo
