#include "tools/upload/runner.h"

#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include "chunkup.h"
#include "tools/exit_codes.h"
#include "tools/upload/diagnosis.h"
#include "tools/upload/job_tuner.h"
#include "tools/upload/jobs.h"

namespace chunkup::cli {
namespace {

constexpr long kFirstRetryDelayMs = 1000;
constexpr long kMaxRetryDelayMs = 15000;
// How long a worker gives the main thread to read the request log's word on
// a failed try before it decides on another.
constexpr int64_t kLogWaitMs = 600;

std::atomic<int> g_interrupts{0};
std::atomic<bool> g_terminated{false};
std::atomic<bool> g_cursorHidden{false};
std::atomic<int> g_cursorFd{STDOUT_FILENO};
std::atomic<uint32_t> g_uploadCalls{0};
char g_removeOnQuit[4096];

void OnSignal(int signal) {
  if (g_interrupts.fetch_add(1) >= 1) {
    // The second one: quit at once. Only async-signal-safe calls here.
    if (g_cursorHidden) {
      const char show[] = "\x1b[?25h\n";
      ssize_t ignored = write(g_cursorFd, show, sizeof show - 1);
      (void)ignored;
    }
    if (g_removeOnQuit[0] != '\0') unlink(g_removeOnQuit);
    _exit(g_terminated ? kExitTerminated : kExitInterrupted);
  }
  if (signal == SIGTERM) g_terminated = true;
}

// Waits `ms`, in short steps so that Ctrl-C is not held up; false when
// interrupted.
bool WaitUnlessInterrupted(int64_t ms) {
  const int64_t until = NowMs() + ms;
  while (g_interrupts == 0) {
    const int64_t left = until - NowMs();
    if (left <= 0) return true;
    SleepMs(std::min<int64_t>(left, 100));
  }
  return false;
}

// One try: returns when its UploadFile calls have.
void RunOnce(Job& job) {
  for (int k = 0; k < 2; ++k) {
    job.returned[k] = false;
    job.ids[k] = 0;
  }
  // After an interrupt a file that has not started yet stays out: its call
  // could start a fresh upload of a cancelled file.
  const auto call = [&job](int k) {
    uint32_t id = 0;
    if (g_interrupts == 0) {
      g_uploadCalls.fetch_add(1);
      UploadFile(job.path16.c_str(), &id, 0);
    }
    job.ids[k] = id;
    job.returned[k] = true;
  };
  std::thread second;
  try {
    second = std::thread(call, 1);
  } catch (const std::system_error&) {
    // No thread to spare: the identifier then comes back only at the end,
    // and the file shows "starting" until then.
    job.returned[1] = true;
  }
  call(0);
  if (second.joinable()) second.join();
}

// Runs one file's upload on the calling worker, trying again while that can
// help, and returns when it is over. A new try starts a new task for the
// same path; the library reads the file again and the service asks only for
// the chunks it does not hold yet.
void RunJob(Job& job, const RetryPolicy& policy, std::mt19937& random) {
  job.started = true;
  int64_t firstFailureMs = 0;
  for (int attempt = 1;; ++attempt) {
    job.tries = attempt;
    job.logSaysRetry = -1;
    RunOnce(job);
    const uint32_t id = job.Id();
    UploadInfo info{};
    if (id != 0) GetUploadInfo(id, &info);
    if (id == 0 || info.urlText.length != 0 || g_interrupts != 0) break;
    if (firstFailureMs == 0) firstFailureMs = NowMs();
    if (policy.retries >= 0 && attempt > policy.retries) break;
    if (!WorthAnotherTry(info.state, std::nullopt) || !CheckFile(job.path).empty()) break;
    // 1, 2, 4 ... 15 seconds, each somewhere between half and all of that, so
    // that many clients do not come back at the same moment.
    const int64_t full = std::min<int64_t>(kMaxRetryDelayMs, kFirstRetryDelayMs << std::min(attempt - 1, 10));
    const int64_t delay = full / 2 + std::uniform_int_distribution<int64_t>(0, full / 2)(random);
    if (NowMs() + delay - firstFailureMs > int64_t{policy.retryForSeconds} * 1000) break;
    // The main thread reads the request log within a poll or two; its word
    // on the failed request decides whether a try is worth it at all.
    for (const int64_t until = NowMs() + kLogWaitMs; job.logSaysRetry < 0 && NowMs() < until;) {
      if (!WaitUnlessInterrupted(50)) break;
    }
    if (job.logSaysRetry == 0 || g_interrupts != 0) break;
    job.retryAtMs = NowMs() + delay;
    if (!WaitUnlessInterrupted(delay)) {
      job.retryAtMs = 0;
      break;
    }
    job.retryAtMs = 0;
    // The ended task makes way for a new upload of the same path only once
    // it is cancelled.
    CancelUpload(id);
  }
  job.over = true;
}

// Files at once the process's descriptor limit leaves room for: each holds a
// few (a connection or more, one kept idle for the next file, the file
// itself, the request log), and the run needs some of its own.
int FilesTheDescriptorsHold() {
  struct rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return JobTuner::kMostLimit;
  constexpr rlim_t kOwn = 16, kEach = 4;
  if (limit.rlim_cur <= kOwn + kEach) return 1;
  return static_cast<int>(std::min<rlim_t>((limit.rlim_cur - kOwn) / kEach, JobTuner::kMostLimit));
}

}  // namespace

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(long ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);  // a signal cuts it short, which is fine
}

int Interrupts() { return g_interrupts; }
bool Terminated() { return g_terminated; }
uint32_t UploadCalls() { return g_uploadCalls; }

void RemoveOnQuit(const std::string& path) {
  if (path.size() >= sizeof g_removeOnQuit) return;
  std::memcpy(g_removeOnQuit, path.c_str(), path.size() + 1);
}

void CursorHidden(int fd, bool hidden) {
  g_cursorFd = fd;
  g_cursorHidden = hidden;
}

bool CursorIsHidden() { return g_cursorHidden; }

struct Runner::Shared {
  std::mutex lock;  // guards what follows
  std::condition_variable changed;
  size_t next = 0;  // the next queue position to take
  int limit = 1;    // workers from this one on take no new file
  uint64_t ends = 0;  // files ended so far
  std::optional<JobTuner> tuner;
  std::function<void(int)> onLimit;
};

Runner::Runner(const std::vector<Job*>& queue, int jobLimit, RetryPolicy policy, std::function<void(int)> onLimit)
    : m_shared(std::make_shared<Shared>()) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Shared& shared = *m_shared;
  shared.onLimit = std::move(onLimit);
  int workers = std::max(jobLimit, 1);
  if (jobLimit == kAutoJobs) {
    shared.tuner.emplace(NowMs(), FilesTheDescriptorsHold());
    workers = JobTuner::kMostLimit;
    shared.limit = shared.tuner->Limit();
  } else {
    shared.limit = workers;
  }
  const size_t count = std::min(queue.size(), static_cast<size_t>(workers));
  for (size_t w = 0; w < count; ++w) {
    m_workers.emplace_back([&queue, shared = m_shared, w, policy, seed = std::random_device{}()] {
      std::mt19937 random(seed);
      for (;;) {
        size_t i;
        {
          // Only the first `limit` workers take files, so a lower count
          // lets the others finish what they hold and wait.
          std::unique_lock<std::mutex> guard(shared->lock);
          shared->changed.wait(guard, [&] {
            return shared->next >= queue.size() || static_cast<int>(w) < shared->limit || Interrupts() != 0;
          });
          if (shared->next >= queue.size()) return;
          i = shared->next++;
        }
        RunJob(*queue[i], policy, random);
        std::lock_guard<std::mutex> guard(shared->lock);
        ++shared->ends;
        if (shared->tuner) {
          const int before = shared->limit;
          shared->limit = shared->tuner->OnFileEnded(queue[i]->size, NowMs());
          if (shared->limit != before && shared->onLimit) shared->onLimit(shared->limit);
        }
        shared->changed.notify_all();
      }
    });
  }
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

Runner::~Runner() { Join(); }

void Runner::Join() {
  {
    // Waiting workers see an interrupt here at the latest.
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->changed.notify_all();
  }
  for (auto& worker : m_workers)
    if (worker.joinable()) worker.join();
}

void Runner::WaitForAnEnd(long ms) {
  std::unique_lock<std::mutex> guard(m_shared->lock);
  const uint64_t ends = m_shared->ends;
  m_shared->changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return m_shared->ends != ends; });
}

}  // namespace chunkup::cli
