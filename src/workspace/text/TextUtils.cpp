/*
 * Turns Markdown into short plain text and formats counts, model names and times for display.
 * `condenseMarkdown` works in stages that depend on their order: `blockPass` strips the markers
 * that only mean something at a line's start, then `inlinePlainText` parses the remaining text as
 * one line and passes its characters to `removeStrikethrough`, and two last patterns clear
 * leftovers. If the inline stage gives nothing, the result of the block stage is used instead. The
 * other public functions work independently of this path.
 */
#include "workspace/text/TextUtils.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

#include <cmark.h>

#include <cctype>
#include <memory>
#include <optional>
#include <vector>

namespace pontavo {

namespace {

// The tab is named separately because Unicode files it under control characters, not space
// separators. Line feeds are control characters too and so do not count as blank.
bool isBlank(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Removes tabs and space separators at both ends, never line breaks.
QString trimBlanks(const QString& s) {
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isBlank(s.at(begin))) ++begin;
    while (end > begin && isBlank(s.at(end - 1))) --end;
    return s.mid(begin, end - begin);
}

// Catches rules such as "---" or "* * *" and the separator row of a table, such as "|:--|--|".
bool isRuleLine(const QString& trimmed) {
    if (trimmed.size() < 3) return false;
    for (QChar c : trimmed) {
        if (!QStringView(u"-*_|: ").contains(c)) return false;
    }
    return true;
}

// `which` is a position in the list and must be 0 to 5, so a new pattern belongs at the end. The
// first four are anchored and expect a single trimmed line; the last two run over the whole text.
const QRegularExpression& re(int which) {
    static const auto options = QRegularExpression::UseUnicodePropertiesOption;
    static const QRegularExpression all[] = {
        QRegularExpression(QStringLiteral("^#{1,6}\\s+"), options),
        QRegularExpression(QStringLiteral("^>\\s?"), options),
        QRegularExpression(QStringLiteral("^[-*+]\\s+"), options),
        QRegularExpression(QStringLiteral("^\\d+[.)]\\s+"), options),
        QRegularExpression(QStringLiteral("\\*{1,3}|_{2,}|`+"), options),
        QRegularExpression(QStringLiteral("\\n{3,}"), options),
    };
    return all[which];
}

QString blockPass(const QString& text) {
    QStringList out;
    bool inCode = false;
    for (const QString& line : text.split(u'\n')) {
        QString trimmed = trimBlanks(line);
        // The fence lines are dropped, along with any language name after the backticks. A fence
        // that is never closed makes the rest of the text count as code.
        if (trimmed.startsWith(QStringLiteral("```"))) {
            inCode = !inCode;
            continue;
        }
        // Code lines skip the marker patterns, so a "# comment" in a script keeps its hash here.
        // Empty lines stay because they separate paragraphs.
        if (inCode || trimmed.isEmpty()) {
            out << trimmed;
            continue;
        }
        if (isRuleLine(trimmed)) continue;
        trimmed.replace(re(0), QString());
        // The quote mark goes before the list patterns run, so "> - item" becomes "- item" and
        // then "• item".
        trimmed.replace(re(1), QString());
        trimmed.replace(re(2), QStringLiteral("• "));
        trimmed.replace(re(3), QStringLiteral("• "));
        out << trimmed;
    }
    return out.join(u'\n');
}

// CommonMark counts all ASCII symbols as punctuation, but Unicode files some, such as "$", "+" and
// "~", under symbols; the second test adds those.
bool isPunctuation(QChar c) {
    return c.isPunct() || (c.unicode() < 128 && std::ispunct(c.unicode()));
}

// Markdown's strikethrough, which the CommonMark parser leaves as text: runs of one or two
// tildes that open and close with the same length vanish. `eligible` marks the characters
// that came from plain text (not code spans).
QString removeStrikethrough(const QString& text, const std::vector<bool>& eligible) {
    struct Run { qsizetype start; qsizetype length; };
    std::vector<Run> openers;
    std::vector<bool> drop(text.size(), false);
    for (qsizetype i = 0; i < text.size();) {
        if (text.at(i) != u'~' || !eligible[i]) {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < text.size() && text.at(j) == u'~' && eligible[j]) ++j;
        const qsizetype length = j - i;
        // The start and end of the text count as white space.
        const QChar before = i > 0 ? text.at(i - 1) : QChar(u' ');
        const QChar after = j < text.size() ? text.at(j) : QChar(u' ');
        const bool beforeSpace = before.isSpace();
        const bool afterSpace = after.isSpace();
        // A run can open when text follows it and close when text precedes it. Beside punctuation,
        // the character on the other side must be a space or punctuation as well.
        const bool leftFlanking = !afterSpace && (!isPunctuation(after) || beforeSpace || isPunctuation(before));
        const bool rightFlanking = !beforeSpace && (!isPunctuation(before) || afterSpace || isPunctuation(after));
        if (length <= 2) {
            bool closed = false;
            if (rightFlanking) {
                // Looks for the newest opener of the same length. In "a ~~b~~ c" the run at 5
                // finds the opener at 2, so positions 2, 3, 5 and 6 are dropped and "a b c"
                // remains.
                for (auto k = openers.size(); k-- > 0;) {
                    if (openers[k].length != length) continue;
                    for (qsizetype p = 0; p < length; ++p) {
                        drop[openers[k].start + p] = true;
                        drop[i + p] = true;
                    }
                    // Forgets the matched opener and those opened after it, so pairs cannot
                    // overlap; the tildes of the forgotten ones stay in the text.
                    openers.resize(k);
                    closed = true;
                    break;
                }
            }
            if (!closed && leftFlanking) openers.push_back({i, length});
        }
        i = j;
    }
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!drop[i]) out += text.at(i);
    }
    return out;
}

// The plain characters of the text parsed as inline Markdown, white space and line breaks
// kept. The CommonMark parser knows only whole documents, so the text is handed to it as one
// line: every line break becomes a space character that the parser treats as white space
// for emphasis but not as a line end, and a leading one keeps the start from being read as
// a block marker. Absent when no such character is free in the text.
std::optional<QString> inlinePlainText(const QString& text) {
    QChar newline;
    QChar carriageReturn;
    // Two of these eleven space characters must be unused, one for each kind of line break.
    // Reusing one that the text contains would turn real spaces into line breaks on the way back.
    for (char16_t c = 0x2000; c <= 0x200A; ++c) {
        if (text.contains(QChar(c))) continue;
        if (newline.isNull()) {
            newline = QChar(c);
        } else {
            carriageReturn = QChar(c);
            break;
        }
    }
    if (carriageReturn.isNull()) return std::nullopt;

    QString line = newline + text;
    line.replace(u'\n', newline);
    line.replace(u'\r', carriageReturn);
    const QByteArray utf8 = line.toUtf8();

    const std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(
        cmark_parse_document(utf8.constData(), size_t(utf8.size()), CMARK_OPT_DEFAULT), &cmark_node_free);
    if (!document) return std::nullopt;

    QString plain;
    std::vector<bool> eligible;
    // Adds one flag per UTF-16 unit, so `eligible` stays aligned with `plain`;
    // `removeStrikethrough` indexes both with the same position.
    const auto append = [&](const QString& s, bool markup) {
        plain += s;
        eligible.insert(eligible.end(), size_t(s.size()), markup);
    };
    const std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(document.get()),
                                                                        &cmark_iter_free);
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
        // Containers such as emphasis and links are also reported on leaving. Only the literals of
        // the nodes inside them are collected, so markers and link targets vanish.
        if (event != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter.get());
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
            append(QString::fromUtf8(cmark_node_get_literal(node)), true);
            break;
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_CODE_BLOCK:
        case CMARK_NODE_HTML_BLOCK:
            // Tildes in code and HTML are literal, so they are marked as not eligible.
            append(QString::fromUtf8(cmark_node_get_literal(node)), false);
            break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            append(QStringLiteral("\n"), false);
            break;
        default:
            break;
        }
    }
    // Must come before the edits below, which would shift the text against its flags.
    plain = removeStrikethrough(plain, eligible);
    // Takes off only the one placeholder put in front above; a line break that opened the text
    // itself is still there.
    if (plain.startsWith(newline)) plain.remove(0, 1);
    plain.replace(newline, u'\n');
    plain.replace(carriageReturn, u'\r');
    return plain;
}

QString capitalised(const QString& word) {
    QString out;
    bool wordStart = true;
    for (qsizetype i = 0; i < word.size();) {
        // A surrogate pair is converted as one character; its halves alone have no upper or lower
        // case.
        const qsizetype n = (word.at(i).isHighSurrogate() && i + 1 < word.size()) ? 2 : 1;
        const QString c = word.mid(i, n);
        const QChar first = word.at(i);
        out += wordStart ? c.toUpper() : c.toLower();
        wordStart = first == u' ' || first == u'\t' || first == u'\n' || first == u'\r' ||
                    first == QChar(0x2028) || first == QChar(0x2029);
        i += n;
    }
    return out;
}

bool isInt64(const QString& part) {
    // The whole part: "$" would also match before a final line feed.
    static const QRegularExpression digits(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!digits.match(part).hasMatch()) return false;
    // Digits alone are not enough: a number beyond 64 bits fails the conversion and is treated as
    // a word.
    bool ok = false;
    part.toLongLong(&ok);
    return ok;
}

} // namespace

QString condenseMarkdown(const QString& markdown) {
    QString text = blockPass(markdown);
    if (auto plain = inlinePlainText(text)) text = *plain;
    text.replace(re(4), QString());
    // Leaves at most one empty line between paragraphs, also where dropped markers left gaps.
    text.replace(re(5), QStringLiteral("\n\n"));
    return text.trimmed();
}

QString compactCount(qint64 n, const QLocale& locale) {
    if (n < 10000) return locale.toString(n);
    if (n < 1000000) {
        // Whole thousands are cut, not rounded: 999,999 gives 999, never 1000.
        return locale.toString(n / 1000) + u' ' + QCoreApplication::translate("pontavo", "Tsd.");
    }
    // Tenths of a million, rounded half to even on the exact decimal value.
    qint64 tenths = n / 100000;
    const qint64 rest = n % 100000;
    // 1,250,000 has 12 tenths and a rest of exactly 50,000; 12 is even, so it stays 1.2. 1,350,000
    // has 13, which is odd, and becomes 1.4. Integer arithmetic keeps the tie exact.
    if (rest > 50000 || (rest == 50000 && tenths % 2 == 1)) ++tenths;
    return locale.toString(double(tenths) / 10.0, 'f', 1) + u' ' +
           QCoreApplication::translate("pontavo", "Mio.");
}

QString modelDisplayName(const QString& identifier) {
    if (identifier.isEmpty()) return QStringLiteral("–");
    if (identifier == QStringLiteral("opusplan")) return QStringLiteral("Opus + Sonnet");
    QString rest = identifier;
    rest.remove(QStringLiteral("claude-"));
    const QStringList parts = rest.split(u'-', Qt::SkipEmptyParts);
    QStringList words;
    QStringList version;
    for (const QString& part : parts) {
        // "claude-opus-4-1" gives the word "Opus" and the numbers 4 and 1, so "Opus 4.1". Words
        // after the first number are left out.
        if (isInt64(part)) {
            version << part;
        } else if (version.isEmpty()) {
            words << capitalised(part);
        }
    }
    QString name = words.join(u' ');
    if (!version.isEmpty()) name += u' ' + version.join(u'.');
    return name;
}

QString timeOfDay(const QDateTime& now) {
    // Fixed, not the locale's format: some bracket the zone, some use other digits.
    return now.toLocalTime().time().toString(QStringLiteral("HH:mm:ss"));
}

} // namespace pontavo
