#include "workspace/transcripts/TranscriptFollow.h"

#include "platform/async/Background.h"
#include "platform/async/Clock.h"
#include "platform/async/EventQueue.h"
#include "platform/async/Spawn.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <chrono>

namespace pontavo {

struct TranscriptFollow::State {
    EventQueue<QList<TranscriptItem>> queue;
    StopSource stop;
};

namespace {

Task<std::optional<QList<TranscriptItem>>> nextOf(std::shared_ptr<TranscriptFollow::State> state, StopToken stop) {
    // The state stays alive for as long as this waits, even when the stream goes away meanwhile.
    auto next = state->queue.next(std::move(stop));
    auto items = co_await std::move(next);
    co_return items;
}

Task<void> followLoop(std::shared_ptr<TranscriptFollow::State> state, QString url, Clock* clock) {
    auto reader = std::make_shared<TranscriptReader>(url);
    const StopToken stop = state->stop.token();
    while (!stop.stop_requested()) {
        // The reader's own clock only dates tool calls for its statistics, which nobody sees here.
        auto read = inBackground([reader] { return reader->readNew(Clock::system()); });
        QList<TranscriptItem> items = co_await std::move(read);
        if (stop.stop_requested()) break;
        if (!items.isEmpty()) state->queue.push(std::move(items));
        auto sleep = clock->sleep(std::chrono::seconds(1), ClockKind::Monotonic, stop);
        co_await std::move(sleep); // an interrupted sleep just leads to the stop check
    }
    state->queue.close();
}

} // namespace

TranscriptFollow::TranscriptFollow(std::shared_ptr<State> state) : m_state(std::move(state)) {}

TranscriptFollow::~TranscriptFollow() { m_state->stop.requestStop(); }

Task<std::optional<QList<TranscriptItem>>> TranscriptFollow::next(StopToken stop) { return nextOf(m_state, std::move(stop)); }

std::unique_ptr<TranscriptFollow> TranscriptReader::follow(QString url, Clock& clock) {
    auto state = std::make_shared<TranscriptFollow::State>();
    spawn(followLoop(state, std::move(url), &clock));
    return std::make_unique<TranscriptFollow>(std::move(state));
}

} // namespace pontavo
