/*
 * Records the time of the first cancel in an atomic, and keeps a per-thread pointer to the watch
 * that this thread's requests answer to; each scope sets that pointer and puts back the previous
 * one when it ends.
 */
#include "http/cancel_watch.h"

#include <chrono>

namespace chunkup {
namespace {
thread_local const CancelWatch* t_watch = nullptr;
}  // namespace

uint64_t SteadyMs() {
  // Never 0, so 0 can stand for "no cancel".
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count()) +
         1;
}

void CancelWatch::Cancel() {
  uint64_t none = 0;
  // The exchange succeeds only while the value is still 0, so a later Cancel keeps the first time.
  m_atMs.compare_exchange_strong(none, SteadyMs());
}

CancelWatchScope::CancelWatchScope(const CancelWatch* watch) : m_previous(t_watch) { t_watch = watch; }
CancelWatchScope::~CancelWatchScope() { t_watch = m_previous; }

const CancelWatch* CurrentCancelWatch() { return t_watch; }

}  // namespace chunkup
