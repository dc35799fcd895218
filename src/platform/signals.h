// Signals are taken by one listener thread, never by workers: every other
// thread runs with them blocked. SIGPIPE is ignored for the whole process.
#pragma once

#include <functional>

namespace relvane::platform {

// Blocks SIGUSR2, SIGTERM, SIGINT and SIGHUP in the calling thread; threads
// it creates inherit the mask. Call first thing in main.
void blockSignalsInThisThread();

// Blocks every signal but the synchronous ones (faults, abort, trap) in the
// calling thread: for threads a library starts on its own, which must leave
// every signal, the listener's included, to the thread that waits for them.
void blockAsyncSignalsInThisThread();

// Ignores SIGPIPE: a write to a peer that went away returns an error.
void ignoreSigpipe();

// Starts the listener: SIGUSR2 calls onRebuild (which must not block: it
// hands the signal on); SIGTERM, SIGINT and SIGHUP end the process at once
// by the signal's default action.
void startSignalListener(std::function<void()> onRebuild);

}  // namespace relvane::platform
