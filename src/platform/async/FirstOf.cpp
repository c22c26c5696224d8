/*
 * Races several coroutines and reports the index of the first to end. Each runBranch shares one
 * FirstOfState; the first to finish stores its index and error and stops the others, and the last
 * to finish sets allEnded, which firstOf awaits before it returns or rethrows.
 */
#include "platform/async/FirstOf.h"

#include "platform/async/AsyncEvent.h"

#include <exception>
#include <memory>
#include <optional>

namespace pontavo {

namespace {

struct FirstOfState {
    std::vector<StopSource> sources;
    std::size_t remaining = 0;
    std::optional<std::size_t> winner;
    std::exception_ptr winnerError;
    AsyncEvent allEnded;
};

Task<void> runBranch(std::shared_ptr<FirstOfState> state, std::size_t index, Branch branch) {
    std::exception_ptr error;
    try {
        co_await branch(state->sources[index].token());
    } catch (...) {
        error = std::current_exception();
    }
    // Only the winner's exception is kept; errors from later branches, often caused by the stop,
    // are dropped.
    if (!state->winner) {
        state->winner = index;
        state->winnerError = error;
        for (std::size_t i = 0; i < state->sources.size(); ++i) {
            if (i != index) state->sources[i].requestStop();
        }
    }
    if (--state->remaining == 0) state->allEnded.set();
}

} // namespace

Task<std::size_t> firstOf(StopToken parent, std::vector<Branch> branches) {
    auto state = std::make_shared<FirstOfState>();
    state->sources.reserve(branches.size());
    for (std::size_t i = 0; i < branches.size(); ++i) state->sources.emplace_back(parent);
    // Set before any branch starts, because tasks run eagerly: with two branches, one ending at
    // once counts 2 down to 1, not to 0.
    state->remaining = branches.size();
    if (branches.empty()) co_return std::size_t{0};
    for (std::size_t i = 0; i < branches.size(); ++i) runBranch(state, i, std::move(branches[i]));
    co_await state->allEnded;
    if (state->winnerError) std::rethrow_exception(state->winnerError);
    co_return *state->winner;
}

} // namespace pontavo
