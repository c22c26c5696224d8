/*
 * Shortens agent text to one line for a notification, saves notification records with retries, and
 * deletes them once they are old. A successful save notes the record's identifier and time in
 * m_postedNotifications; pruning works from that list alone, so a notification that was never
 * saved needs no deletion.
 */
#include "publisher/CloudPublisher.h"

#include "cloud/store/CloudStore.h"
#include "platform/Text.h"
#include "platform/async/Clock.h"
#include "platform/clouddb/CloudError.h"
#include "workspace/text/TextUtils.h"

#include <chrono>
#include <cmath>

namespace pontavo {

namespace {

constexpr int kAttempts = 4;
constexpr qint64 kNotificationLifetimeSeconds = 900;

bool isLineBreak(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x000A && u <= 0x000D) || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

// A tab is a control character in Unicode, not a space separator, so it needs its own test.
bool isEdgeBlank(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

std::optional<QString> notificationExcerpt(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QString plain = condenseMarkdown(*text);
    QStringList pieces;
    qsizetype start = 0;
    // The loop runs one step past the end, so the last piece is closed without a trailing line
    // break. Empty pieces are dropped: "a\r\n\nb" becomes "a b".
    for (qsizetype i = 0; i <= plain.size(); ++i) {
        if (i < plain.size() && !isLineBreak(plain[i])) continue;
        if (i > start) pieces << plain.mid(start, i - start);
        start = i + 1;
    }
    QString line = pieces.join(u' ');
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && isEdgeBlank(line[begin])) ++begin;
    while (end > begin && isEdgeBlank(line[end - 1])) --end;
    line = line.mid(begin, end - begin);
    if (line.isEmpty()) return std::nullopt;
    if (characterCount(line) <= 140) return line;
    return firstCharacters(line, 140) + QChar(0x2026);
}

Task<void> CloudPublisher::postNotification(ZRNotification notification) {
    for (int attempt = 1;; ++attempt) {
        std::optional<double> retryAfter;
        try {
            // The save consumes the vector, so every attempt builds a new one.
            std::vector<clouddb::Record> records{notification.toRecord()};
            co_await m_store.save(std::move(records), clouddb::SavePolicy::AllKeys);
            const PostedNotification posted{ZRNotification::recordID(notification.id), m_clock.now()};
            m_postedNotifications.edit([&](auto& list) { list.append(posted); });
            co_return;
        } catch (const std::exception& error) {
            m_status.set(QStringLiteral("Mitteilung nicht gesendet (Versuch %1): %2").arg(attempt).arg(localizedText(error)));
            if (const auto* cloudError = dynamic_cast<const clouddb::CloudError*>(&error)) {
                retryAfter = cloudError->retryAfterSeconds();
            }
        }
        // The last failure returns normally, so a caller posting several notifications goes on to
        // the next.
        if (attempt == kAttempts) co_return;
        // The cloud's own delay wins over the growing one, and a negative delay counts as none.
        // Without it the waits are 3, 6 and 9 seconds, 18 in all before the fourth attempt.
        const double seconds = retryAfter ? std::max(0.0, *retryAfter) : attempt * 3.0;
        const auto wait = std::chrono::milliseconds(std::llround(seconds * 1000.0));
        // Nothing cancels the wait: the next attempt follows it in any case.
        Task<bool> slept = m_clock.sleep(wait, ClockKind::Monotonic, StopToken());
        co_await std::move(slept);
    }
}

Task<void> CloudPublisher::pruneNotifications() {
    const QDateTime cutoff = m_clock.now().addSecs(-kNotificationLifetimeSeconds);
    std::vector<clouddb::RecordID> old;
    for (const PostedNotification& posted : m_postedNotifications.get()) {
        if (posted.date < cutoff) old.push_back(posted.id);
    }
    if (old.empty()) co_return;
    try {
        co_await m_store.deleteRecords(std::move(old));
    } catch (const std::exception&) {
        // Such records stay in the zone; they are forgotten all the same.
    }
    // The cutoff from before the deletion is used again: a newer one would also forget
    // notifications that expired during the wait and whose records were not deleted.
    m_postedNotifications.edit([&](auto& list) {
        list.removeIf([&](const PostedNotification& posted) { return posted.date < cutoff; });
    });
}

} // namespace pontavo
