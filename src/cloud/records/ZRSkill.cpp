/*
 * Writes a project's skills as JSON text by hand, which fixes the key order and the escaping, so
 * equal lists give equal text. Each name, description and source passes through the one escaping
 * helper.
 */
#include "cloud/records/ZRSkill.h"

namespace pontavo {

// The explicit template argument selects the generic rawValue; without it the call would pick this
// overload and recurse without end.
QString rawValue(ZRSkill::Source source) { return rawValue<ZRSkill::Source>(source); }

namespace {

// Works on UTF-16 units. The two halves of a surrogate pair both take the default branch and are
// copied in order, so the character survives.
void appendJSONString(QString& out, const QString& text) {
    out += QLatin1Char('"');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '/': out += QLatin1String("\\/"); break;
        case '\b': out += QLatin1String("\\b"); break;
        case '\f': out += QLatin1String("\\f"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20) out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else out += c;
        }
    }
    out += QLatin1Char('"');
}

} // namespace

QString skillsJSON(const std::vector<ZRSkill>& skills) {
    QString out = QStringLiteral("[");
    for (const ZRSkill& skill : skills) {
        // A lone surrogate has no UTF-8 form: the list cannot be encoded.
        if (!skill.name.isValidUtf16() || !skill.description.isValidUtf16()) return QStringLiteral("[]");
        // The text starts as "[", so a length above 1 means an object is already there and a comma
        // is due.
        if (out.size() > 1) out += QLatin1Char(',');
        out += QLatin1String("{\"name\":");
        appendJSONString(out, skill.name);
        out += QLatin1String(",\"description\":");
        appendJSONString(out, skill.description);
        out += QLatin1String(",\"source\":");
        appendJSONString(out, rawValue(skill.source));
        out += QLatin1Char('}');
    }
    out += QLatin1Char(']');
    return out;
}

} // namespace pontavo
