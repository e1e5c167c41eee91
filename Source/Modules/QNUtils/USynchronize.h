// Runs a call on the program's main thread and waits for it, for worker threads that must touch
// what only the main thread may (windows, a GUI appender). GUI programs back it with their event
// loop; headless programs leave the default, which runs the call inline. Thread-safe.
#pragma once

#include <functional>

namespace QNUtils {

// A synchronizer called on the main thread itself must run the call directly. Exceptions of
// the call reach the caller of Synchronize.
using TSynchronizer = std::function<void(const std::function<void()>& Call)>;
// An empty synchronizer restores the inline default.
void SetSynchronizer(TSynchronizer Synchronizer);
void Synchronize(const std::function<void()>& Call);

}  // namespace QNUtils
