#include "workspace/transcripts/GitCommitPattern.h"

#include <QChar>

namespace pontavo {

namespace {

// White space as the pattern's \s: tab, line feed, form feed, carriage return, separators.
bool isSpace(char16_t c) {
    if (c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r') return true;
    if (c < 0x80) return c == u' ';
    const auto cat = QChar::category(char32_t(c));
    return cat == QChar::Separator_Space || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
}

// Line terminators after which "^" matches in multi-line mode.
bool endsLine(char16_t c) {
    return c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWordChar(char32_t c) {
    if (c == 0x200C || c == 0x200D) return true;
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Punctuation_Connector:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

bool isMark(char32_t c) {
    const auto cat = QChar::category(c);
    return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing;
}

char32_t codePointAt(QStringView s, qsizetype i, qsizetype& next) {
    const char16_t c = s[i].unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < s.size() && QChar::isLowSurrogate(s[i + 1].unicode())) {
        next = i + 2;
        return QChar::surrogateToUcs4(c, s[i + 1].unicode());
    }
    next = i + 1;
    return c;
}

// "commit" or "push" at the start of the word, followed by a word boundary (combining marks
// after the keyword are looked through).
bool isSubcommand(QStringView word, QStringView rest) {
    for (QStringView key : {QStringView(u"commit"), QStringView(u"push")}) {
        if (!word.startsWith(key)) continue;
        qsizetype i = key.size();
        while (i < rest.size()) {
            qsizetype next = 0;
            const char32_t c = codePointAt(rest, i, next);
            if (isMark(c)) {
                i = next;
                continue;
            }
            if (!isWordChar(c)) return true;
            break;
        }
        if (i >= rest.size()) return true;
    }
    return false;
}

bool endsWithAnchor(QStringView s) {
    if (s.isEmpty()) return false;
    const char16_t last = s.back().unicode();
    if (last == u';' || last == u'(' || endsLine(last)) return true;
    return s.endsWith(u"&&") || s.endsWith(u"||");
}

} // namespace

bool commitsOrPushes(QStringView command) {
    // Simulates the pattern word by word. After "git" and white space the pattern is in one of
    // two states: expecting an option or the subcommand (`expectOption`), or right after an
    // option, where an argument word may follow (`afterOption`). Every place "git" can start
    // just joins the first state, so the states never multiply.
    bool expectOption = false;
    bool afterOption = false;
    bool gitBefore = false;        // the previous word was a "git" the pattern can start at
    bool anchorBefore = true;      // the start of the command counts as the start of a line
    qsizetype i = 0;
    const qsizetype n = command.size();
    while (i < n) {
        // The white space before the word: a line break in it is a line start.
        while (i < n && isSpace(command[i].unicode())) {
            if (endsLine(command[i].unicode())) anchorBefore = true;
            ++i;
        }
        if (i >= n) break;
        const qsizetype start = i;
        while (i < n && !isSpace(command[i].unicode())) ++i;
        const QStringView word = command.sliced(start, i - start);

        const bool inOption = expectOption || gitBefore;
        if ((inOption || afterOption) && isSubcommand(word, command.sliced(start))) return true;
        const bool option = word.size() >= 2 && word.front() == u'-';
        const bool nextAfterOption = (inOption || afterOption) && option;
        expectOption = afterOption; // the word was the option's argument
        afterOption = nextAfterOption;

        gitBefore = false;
        if (word.endsWith(u"git")) {
            if (word.size() == 3)
                gitBefore = anchorBefore;
            else
                gitBefore = endsWithAnchor(word.first(word.size() - 3));
        }
        anchorBefore = endsWithAnchor(word);
    }
    return false;
}

} // namespace pontavo
