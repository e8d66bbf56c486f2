// The host's cancel, as every request of a task sees it. A request that runs
// when the cancel comes is aborted at once (within about a second: libcurl
// looks at its callbacks that often while nothing moves); one that starts
// after it gets only what is left of kCancelGraceMs, so the task's last steps
// (a commit, a last report) may still go out but cannot hold the host. Each
// thread that makes requests for a task installs the task's watch in a scope.
#pragma once

#include <atomic>
#include <cstdint>

#include "http/transfer_callback.h"

namespace chunkup {

inline constexpr uint64_t kCancelGraceMs = 1000;

// A steady clock in ms, the one the watch and the transport measure with.
uint64_t SteadyMs();

class CancelWatch {
 public:
  // Records the cancel; only the first one counts.
  void Cancel();
  bool Cancelled() const { return m_atMs.load() != 0; }
  // When the cancel came (SteadyMs), 0 when there was none.
  uint64_t CancelledAtMs() const { return m_atMs.load(); }

 private:
  std::atomic<uint64_t> m_atMs{0};
};

// Requests made on this thread while the scope lives answer to `watch`
// (null: to none). Scopes nest; the previous one comes back.
class CancelWatchScope {
 public:
  explicit CancelWatchScope(const CancelWatch* watch);
  ~CancelWatchScope();
  CancelWatchScope(const CancelWatchScope&) = delete;
  CancelWatchScope& operator=(const CancelWatchScope&) = delete;

 private:
  const CancelWatch* m_previous;
};

// This thread's watch, for a worker that makes requests on the task's behalf
// to install in its own scope. Null when none.
const CancelWatch* CurrentCancelWatch();

}  // namespace chunkup
