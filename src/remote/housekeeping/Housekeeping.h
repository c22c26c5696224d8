#pragma once

#include "cloud/store/CloudStore.h"
#include "platform/async/Clock.h"
#include "platform/async/Stop.h"
#include "platform/async/Task.h"

#include <QDateTime>

#include <chrono>

namespace pontavo::Housekeeping {

// Finished commands older than this are deleted (only this Mac's and those addressed to none).
inline constexpr std::chrono::milliseconds kCommandAge{86'400'000};
// Answered prompts older than this are deleted, whoever mirrored them.
inline constexpr std::chrono::milliseconds kPromptAge{259'200'000};
inline constexpr std::chrono::milliseconds kCleanupInterval{86'400'000};

// One pass at once, then one a day after each pass ended, until `stop`.
Task<void> runDailyCleanup(CloudStore& store, Clock& clock, StopToken stop);

// One pass over the whole zone; a failed fetch or deletion is dropped quietly.
Task<void> purgeOldRecords(CloudStore& store, Clock& clock);

// Deletes this Mac's (and unaddressed) prompt records created before `launch`, open or
// answered: no agent of an earlier run can still take their answers. Never fails.
Task<void> removeStalePrompts(CloudStore& store, QDateTime launch);

} // namespace pontavo::Housekeeping
