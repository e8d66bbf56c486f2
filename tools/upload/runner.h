// The workers that upload: at most --jobs files at once, each tried again
// while another try can help, and Ctrl-C / SIGTERM.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/upload/job.h"

namespace chunkup::cli {

int64_t NowMs();
void SleepMs(long ms);

// Signals seen so far (SIGINT or SIGTERM); the second one quits at once.
int Interrupts();
// Whether the first of them was SIGTERM.
bool Terminated();
// UploadFile calls made: identifiers count up from 1 in this process, so
// 1 .. this covers every task there is.
uint32_t UploadCalls();
// A file the quit-at-once path removes (the run's own request log).
void RemoveOnQuit(const std::string& path);
// Whether the cursor is hidden on `fd`, so a quit at once shows it again.
void CursorHidden(int fd, bool hidden);
bool CursorIsHidden();

struct RetryPolicy {
  int retries = -1;          // at most this many more tries; -1: no count
  int retryForSeconds = 60;  // no new try this long after the file's first failure
};

// --jobs auto: as many files at once as JobTuner finds worth it.
constexpr int kAutoJobs = 0;

class Runner {
 public:
  // Starts the workers on `queue` (which must outlive them): `jobLimit` files
  // at once, or with kAutoJobs as many as JobTuner finds worth it, told to
  // `onLimit` as it changes. Signals reach the calling thread only: the
  // workers and the library's threads they start block them.
  Runner(const std::vector<Job*>& queue, int jobLimit, RetryPolicy policy,
         std::function<void(int)> onLimit = nullptr);
  ~Runner();
  void Join();
  // Returns once a file has ended, or after `ms`.
  void WaitForAnEnd(long ms);

  struct Shared;  // what the workers share; runner.cpp only

 private:
  std::shared_ptr<Shared> m_shared;
  std::vector<std::thread> m_workers;
};

}  // namespace chunkup::cli
