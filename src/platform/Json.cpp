/*
 * Turns Qt's JSON parsing into either a JsonError with a German and an English text or an empty
 * optional, and rewrites numbers too large for the fast parsers. Both parse functions apply the
 * same two tests for success and differ only in how they report failure. The number pass works on
 * the raw text instead of a parsed document: it finds number tokens outside strings, has each one
 * judged on its own, and copies the bytes between replacements unchanged.
 */
#include "platform/Json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace pontavo {

namespace {

// The reader's fault in German; its own text is English.
QString reasonText(QJsonParseError::ParseError error) {
    // There is no default label, so a compiler that checks enum switches can point out an
    // unhandled enumerator. NoError and unknown values end at the text after the switch.
    switch (error) {
    case QJsonParseError::NoError: break;
    case QJsonParseError::UnterminatedObject: return QStringLiteral("ein Objekt ist nicht abgeschlossen");
    case QJsonParseError::MissingNameSeparator: return QStringLiteral("nach einem Namen fehlt der Doppelpunkt");
    case QJsonParseError::UnterminatedArray: return QStringLiteral("eine Liste ist nicht abgeschlossen");
    case QJsonParseError::MissingValueSeparator: return QStringLiteral("zwischen zwei Werten fehlt das Komma");
    case QJsonParseError::IllegalValue: return QStringLiteral("ein Wert ist ungültig");
    case QJsonParseError::TerminationByNumber: return QStringLiteral("der Text endet mitten in einer Zahl");
    case QJsonParseError::IllegalNumber: return QStringLiteral("eine Zahl ist ungültig");
    case QJsonParseError::IllegalEscapeSequence: return QStringLiteral("ein Escape-Zeichen ist ungültig");
    case QJsonParseError::IllegalUTF8String: return QStringLiteral("der Text ist kein gültiges UTF-8");
    case QJsonParseError::UnterminatedString: return QStringLiteral("eine Zeichenkette ist nicht abgeschlossen");
    case QJsonParseError::MissingObject: return QStringLiteral("ein Objekt oder eine Liste fehlt");
    case QJsonParseError::DeepNesting: return QStringLiteral("die Verschachtelung ist zu tief");
    case QJsonParseError::DocumentTooLarge: return QStringLiteral("das Dokument ist zu groß");
    case QJsonParseError::GarbageAtEnd: return QStringLiteral("nach dem Dokument folgt weiterer Text");
    }
    return QStringLiteral("unbekannter Fehler");
}

} // namespace

JsonError::JsonError(const QJsonParseError& error)
    : Error(QStringLiteral("Ungültiges JSON an Position %1: %2").arg(error.offset).arg(reasonText(error.error)),
            QStringLiteral("JSON parse error at offset %1: %2").arg(error.offset).arg(error.errorString())),
      m_code(error.error) {}

// Leaves `m_code` at NoError, so code() does not tell the cause of an error made this way.
JsonError::JsonError(QString reason)
    : Error(QStringLiteral("Ungültiges JSON: %1").arg(reason), QStringLiteral("JSON error: %1").arg(reason)) {}

QJsonDocument parseJsonDocument(const QByteArray& bytes) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) throw JsonError(error);
    // A null document counts as a failure even when the parser reports no error.
    if (doc.isNull()) throw JsonError(QStringLiteral("leeres Dokument"));
    return doc;
}

std::optional<QJsonDocument> tryParseJsonDocument(const QByteArray& bytes) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || doc.isNull()) return std::nullopt;
    return doc;
}

namespace {

// The number token `token` as it should stand, or nothing when it fits as it is.
std::optional<QByteArray> numberWithinRange(std::string_view token) {
    const std::string text(token);
    // Only a token without point and exponent is an integer: 1e3 goes straight to the double
    // check.
    const bool integer = token.find_first_of(".eE") == std::string_view::npos;
    // The conversions set errno on failure but do not clear it on success, so an older ERANGE
    // would look like an overflow.
    errno = 0;
    if (integer) {
        // Negative tokens get the signed range, others the unsigned one: 18446744073709551615
        // stays, while 18446744073709551616 and -9223372036854775809 set ERANGE.
        if (token.starts_with('-')) (void)std::strtoll(text.c_str(), nullptr, 10);
        else (void)std::strtoull(text.c_str(), nullptr, 10);
        if (errno != ERANGE) return std::nullopt;
    }
    errno = 0;
    double value = std::strtod(text.c_str(), nullptr);
    // An integer that gets here did not fit and is rewritten: 18446744073709551616 becomes
    // 1.8446744073709552e+19. Other forms change only on overflow, as 1e400 becomes
    // 1.7976931348623157e+308; 1e-400 stays as written.
    if (integer || std::isinf(value)) {
        if (std::isinf(value)) value = std::copysign(std::numeric_limits<double>::max(), value);
        return QByteArray::number(value, 'g', 17);
    }
    return std::nullopt;
}

} // namespace

std::optional<QByteArray> numbersWithinRange(std::string_view json) {
    QByteArray out;
    // Everything before `copied` is already in `out`, as it stood or replaced.
    size_t copied = 0;
    bool changed = false;
    for (size_t i = 0; i < json.size();) {
        const char c = json[i];
        if (c == '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string and digits inside strings are not seen as numbers.
            for (++i; i < json.size() && json[i] != '"'; ++i)
                if (json[i] == '\\') ++i;
            // Replacements made so far are dropped as well.
            if (i >= json.size()) return std::nullopt;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < json.size() && (std::isdigit(static_cast<unsigned char>(json[i])) || json[i] == '-' || json[i] == '+' ||
                                   json[i] == '.' || json[i] == 'e' || json[i] == 'E'))
            ++i;
        if (const auto replaced = numberWithinRange(json.substr(start, i - start))) {
            out.append(json.data() + copied, static_cast<qsizetype>(start - copied));
            out.append(*replaced);
            copied = i;
            changed = true;
        }
    }
    if (!changed) return std::nullopt;
    out.append(json.data() + copied, static_cast<qsizetype>(json.size() - copied));
    return out;
}

} // namespace pontavo
