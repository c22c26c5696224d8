#pragma once

#include <functional>

namespace pontavo {

// Queues `fn` to run on the main thread's event loop. Safe from any thread; never runs
// `fn` inline, even when called on the main thread.
void postToMain(std::function<void()> fn);

bool isMainThread();

} // namespace pontavo
