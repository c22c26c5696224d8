#pragma once

#include "platform/async/Stop.h"
#include "platform/async/Task.h"
#include "workspace/transcripts/TranscriptItem.h"

#include <QList>

#include <memory>
#include <optional>

namespace pontavo {

// A live stream of one transcript's items (made by `TranscriptReader::follow`): the first
// element holds the whole file, later ones what was appended; an empty read delivers nothing.
// Destroying it stops the polling task, which then ends on the event loop.
class TranscriptFollow {
public:
    struct State;
    explicit TranscriptFollow(std::shared_ptr<State> state);
    ~TranscriptFollow();
    TranscriptFollow(const TranscriptFollow&) = delete;
    TranscriptFollow& operator=(const TranscriptFollow&) = delete;

    // The next non-empty list of items; nothing once the stream has ended or `stop` is requested.
    Task<std::optional<QList<TranscriptItem>>> next(StopToken stop = {});

private:
    std::shared_ptr<State> m_state;
};

} // namespace pontavo
