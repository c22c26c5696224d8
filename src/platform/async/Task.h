#pragma once

#include <qcoro/qcorotask.h>

namespace pontavo {

// Async functions are coroutines on the main thread. They start eagerly: the body runs up
// to its first suspension at the call.
template<typename T = void>
using Task = QCoro::Task<T>;

} // namespace pontavo
