#pragma once

#include "platform/async/Stop.h"
#include "platform/async/Task.h"

#include <cstddef>
#include <functional>
#include <vector>

namespace pontavo {

using Branch = std::function<Task<void>(StopToken)>;

// Starts every branch with its own stop token (linked to `parent`) and returns the index of
// the first that finished. The others are stopped and have ended when it returns. If the
// winning branch threw, its exception is rethrown after all have ended.
Task<std::size_t> firstOf(StopToken parent, std::vector<Branch> branches);

template<typename... F>
Task<std::size_t> firstOf(StopToken parent, F... branches) {
    std::vector<Branch> list;
    (list.emplace_back(Branch(std::move(branches))), ...);
    return firstOf(std::move(parent), std::move(list));
}

} // namespace pontavo
