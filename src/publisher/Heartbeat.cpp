/*
 * Keeps a record in the cloud that shows this host is alive, with its name, pause state and
 * versions. One loop runs until it is stopped: it builds the record, saves it, retries with fewer
 * fields when a save fails, then waits for a timer or the signal that the host is reachable. The
 * time at which the version fields were last left out carries over from one round to the next.
 */
#include "publisher/CloudPublisher.h"

#include "cloud/store/CloudStore.h"
#include "cloud/settings/HostIdentity.h"
#include "cloud/records/RecordZone.h"
#include "cloud/records/ZRHeartbeat.h"
#include "platform/Bus.h"
#include "platform/DebugLog.h"
#include "platform/async/Clock.h"
#include "platform/async/FirstOf.h"
#include "publisher/HostVersion.h"
#include "publisher/WakeSignals.h"

#include <chrono>

namespace pontavo {

namespace {

constexpr qint64 kVersionFieldsPauseMsecs = 1800 * 1000;

void logHeartbeat(const QString& what, const QString& description) {
    hostLog(QStringLiteral("cloud"), [&] { return what + description; });
}

} // namespace

Task<void> CloudPublisher::runHeartbeat(StopToken stop) {
    try {
        std::vector<clouddb::RecordID> legacy{legacyHeartbeatRecordID()};
        co_await m_store.deleteRecords(std::move(legacy));
    } catch (const std::exception&) {
        // Older hosts' record may be gone already.
    }

    while (!stop.stop_requested()) {
        const QDateTime now = m_clock.now();
        const ZRHeartbeat beat{.hostID = hostIdentifier(),
                               .hostName = currentHostName(),
                               .lastSeen = now,
                               .isPaused = m_isPaused,
                               .hostVersion = QString::fromLatin1(kHostVersion),
                               .updateVersion = m_updateVersionProvider.get()().value_or(QString())};
        // Read once, so the whole round decides by one value. Fields rejected at 12:00:00.000 stay
        // out through 12:30:00.000 and are tried again after that.
        const std::optional<QDateTime> rejectedAt = m_versionFieldsRejectedAt;
        // Milliseconds: whole seconds would keep the fields out for up to a second longer.
        bool withVersions = !rejectedAt || rejectedAt->msecsTo(now) > kVersionFieldsPauseMsecs;
        bool withPause = true;
        bool droppedVersions = false;
        bool failed = false;

        // Each retry clears one flag, so a round makes at most three saves: with all fields,
        // without the version fields, and, only while paused, without the pause field as well.
        while (true) {
            bool saved = false;
            QString description;
            try {
                std::vector<clouddb::Record> records{beat.toRecord(withPause, withVersions)};
                co_await m_store.save(std::move(records), clouddb::SavePolicy::AllKeys);
                saved = true;
            } catch (const std::exception& error) {
                description = debugText(error);
            }
            // A stop during the save ends the task before the outcome is noted or a retry begins.
            if (stop.stop_requested()) co_return;
            if (saved) {
                // The version fields are blamed only once a save without them has succeeded. When
                // the smaller record fails too, the cause lies elsewhere, and the next round
                // decides by the old time.
                if (droppedVersions) {
                    m_versionFieldsRejectedAt.set(m_clock.now());
                } else if (withVersions) {
                    m_versionFieldsRejectedAt.set(std::nullopt);
                }
                break;
            }
            if (withVersions) {
                logHeartbeat(QStringLiteral("Heartbeat ohne Versionsfelder, erneut: "), description);
                withVersions = false;
                droppedVersions = true;
                continue;
            }
            if (withPause && beat.isPaused) {
                logHeartbeat(QStringLiteral("Heartbeat ohne Pause-Feld, erneut: "), description);
                withPause = false;
                continue;
            }
            logHeartbeat(QStringLiteral("Heartbeat nicht gesendet: "), description);
            failed = true;
            break;
        }

        Clock& clock = m_clock;
        const std::chrono::seconds interval(failed ? 5 : 60);
        Branch sleep = [&clock, interval](StopToken s) -> Task<void> {
            Task<bool> slept = clock.sleep(interval, ClockKind::Monotonic, std::move(s));
            co_await std::move(slept);
        };
        Branch reachable = [](StopToken s) -> Task<void> {
            Task<void> wait = waitForHostReachable(std::move(s));
            co_await std::move(wait);
        };
        std::vector<Branch> branches{std::move(sleep), std::move(reachable)};
        // Whichever branch ends first lets the loop go on: a host that becomes reachable 10
        // seconds into a 60 second sleep sends its next heartbeat then.
        Task<std::size_t> first = firstOf(stop, std::move(branches));
        co_await std::move(first);
    }
}

} // namespace pontavo
