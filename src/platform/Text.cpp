#include "platform/Text.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace pontavo {

namespace {

// Position after the first `count` characters when that boundary lies before the end of
// `text` (boundaries before the end no longer change when more text follows); -1 otherwise.
qsizetype cutWithin(QStringView text, qsizetype count) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype pos = 0;
    for (qsizetype i = 0; i < count; ++i) {
        pos = finder.toNextBoundary();
        if (pos < 0) return -1;
    }
    return pos < text.size() ? pos : -1;
}

} // namespace

qsizetype stableCharacterCut(QStringView text, qsizetype count) {
    if (text.size() <= count) return -1;
    // A cluster is rarely longer than a few code units: look at a prefix first.
    const qsizetype window = count * 8 + 16;
    if (window < text.size()) {
        const qsizetype cut = cutWithin(text.first(window), count);
        if (cut >= 0) return cut;
    }
    return cutWithin(text, count);
}

QString firstCharacters(QStringView text, qsizetype count) {
    if (count <= 0) return {};
    const qsizetype cut = stableCharacterCut(text, count);
    return cut >= 0 ? text.first(cut).toString() : text.toString();
}

QString firstCharacters(const QString& text, qsizetype count) {
    if (count <= 0) return {};
    const qsizetype cut = stableCharacterCut(text, count);
    return cut >= 0 ? text.first(cut) : text;
}

qsizetype characterCount(QStringView text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

QString trimSpacesAndTabs(QStringView s) {
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && (s[begin] == u' ' || s[begin] == u'\t')) ++begin;
    while (end > begin && (s[end - 1] == u' ' || s[end - 1] == u'\t')) --end;
    return s.mid(begin, end - begin).toString();
}

bool isPlainUUID(const QString& text) {
    static const QRegularExpression form(QStringLiteral(
        "\\A[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\z"));
    return form.match(text).hasMatch();
}

} // namespace pontavo
