/*
 * Reads the raw parts of a transcript line: a timestamp's bytes become a UTC date, and a parsed
 * object becomes a view of its known top-level keys. The view keeps the timestamp as text, and
 * `date()` runs the parser on it only when someone asks. Its strings are views and not copies, so
 * the bytes behind them must outlive it.
 */
#include "workspace/transcripts/TranscriptJson.h"

namespace pontavo::transcriptjson {

namespace {

// Checks the length itself, so callers may pass a position behind the end. On failure `value` may
// hold a partial number and must not be used.
bool digits(std::string_view s, size_t pos, size_t count, int& value) {
    if (pos + count > s.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
qint64 daysFromCivil(qint64 y, unsigned m, unsigned d) {
    // January and February count to the year before, which puts the leap day last in the shifted
    // year. 2000-03-01 gives era 5 and day 0 of it: 5 * 146097 - 719468 = 11017.
    y -= m <= 2;
    // Division truncates toward zero; the -399 makes it round down for negative years, so `yoe`
    // stays within 0 to 399.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<qint64>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

} // namespace

std::optional<QDateTime> parseTimestamp(std::string_view s) {
    int year, month, day, hour, minute, second = 0;
    // The size test has to come before the first index into `s`; 16 bytes reach to the end of the
    // minutes.
    if (!digits(s, 0, 4, year) || s.size() < 16 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute))
        return std::nullopt;
    size_t pos = 16;
    if (pos < s.size() && s[pos] == ':') {
        if (!digits(s, pos + 1, 2, second)) return std::nullopt;
        pos += 3;
    }
    int millis = 0;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        const size_t start = pos;
        int scale = 100;
        // Digits behind the third are consumed but add nothing, as `scale` has dropped to 0: ".5"
        // gives 500 and ".6789" gives 678, cut off and not rounded.
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            millis += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (pos >= s.size()) return std::nullopt; // a time without a zone is ambiguous
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
        pos += 3;
        // The colon and the minutes are optional: "+02", "+0200" and "+02:00" all give 120.
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (pos < s.size()) {
            if (!digits(s, pos, 2, om)) return std::nullopt;
            pos += 2;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    // Indexes the table by month, so the month's range has to be checked first.
    if (day > monthDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (second == 60) second = 59; // a leap second reads as the second before it

    const qint64 days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is subtracted to reach UTC: 03:04 at +02:00 is 01:04.
    const qint64 secs = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    return QDateTime::fromMSecsSinceEpoch(secs * 1000 + millis, Qt::UTC);
}

LineView::LineView(const object& o) : line(o) {
    // One pass over the keys; the first occurrence of a key counts.
    bool seenType = false, seenUuid = false, seenTs = false, seenBranch = false, seenSide = false, seenMeta = false,
         seenMessage = false;
    for (auto [key, value] : o) {
        if (key == "type" && !seenType) {
            // Set whatever the value turns out to be: a first occurrence that reads as absent
            // still blocks a later duplicate.
            seenType = true;
            type = asString(value);
        } else if (key == "uuid" && !seenUuid) {
            seenUuid = true;
            uuid = asString(value);
        } else if (key == "timestamp" && !seenTs) {
            seenTs = true;
            timestamp = asString(value);
        } else if (key == "gitBranch" && !seenBranch) {
            seenBranch = true;
            gitBranch = asString(value);
        } else if (key == "isSidechain" && !seenSide) {
            seenSide = true;
            bool b = false;
            // A value that is not a JSON boolean counts as false.
            sidechain = value.get_bool().get(b) == simdjson::SUCCESS && b;
        } else if (key == "isMeta" && !seenMeta) {
            seenMeta = true;
            bool b = false;
            meta = value.get_bool().get(b) == simdjson::SUCCESS && b;
        } else if (key == "message" && !seenMessage) {
            seenMessage = true;
            message = asObject(value);
        }
    }
}

} // namespace pontavo::transcriptjson
