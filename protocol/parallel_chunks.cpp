// Chunks side by side: a few worker threads, each with connections of its
// own, take the listed chunks in list order and send each with the same
// attempts, pause and cancel rules as the one-at-a-time loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "fingerprint/chunk_hashing.h"
#include "http/cancel_watch.h"
#include "http/connections.h"
#include "http/request_log.h"
#include "http/transport.h"
#include "protocol/chunk_io.h"
#include "protocol/in_flight_tuner.h"
#include "protocol/protocol.h"

namespace chunkup {

ChunkParallelism ParseChunkParallelism(const std::string* text) {
  ChunkParallelism parallelism;
  if (!text) return parallelism;
  if (text->size() == 4) {
    std::string lower = *text;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "auto") parallelism.automatic = true;
    return parallelism;
  }
  // Plain decimal digits only: no sign, no spaces, no leading zero.
  if (text->empty() || text->size() > 2 || (*text)[0] == '0') return parallelism;
  uint32_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return parallelism;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value >= 2 && value <= kMostChunksInFlight) parallelism.count = value;
  return parallelism;
}

ChunkParallelism ChunkParallelismFromEnvironment() {
  std::string value;
  ChunkParallelism parallelism = GetEnvironmentValue("CHUNKUP_PARALLEL_CHUNKS", &value)
                                     ? ParseChunkParallelism(&value)
                                     : ParseChunkParallelism(nullptr);
  parallelism.bodiesInTurn = GetEnvironmentValue("CHUNKUP_BODIES_IN_TURN", &value) && value == "1";
  return parallelism;
}

uint32_t MostFirstInFlight(const ChunkParallelism& parallelism, size_t chunks) {
  uint32_t most = parallelism.count;
  if (parallelism.automatic) {
    // A smaller file is through its first batch before the count matters.
    const bool doubled = parallelism.bodiesInTurn && chunks >= 4 * InFlightTuner::kFirstLimitLongRoundTrip;
    most = (doubled ? 2 : 1) * InFlightTuner::kFirstLimitLongRoundTrip;
  }
  return static_cast<uint32_t>(std::min<size_t>(most, chunks));
}

InFlightTuner::InFlightTuner(uint32_t most, uint64_t startMs, uint32_t roundTripMs, uint32_t firstLimit)
    : m_most(std::max<uint32_t>(most, 1)),
      m_roundTripMs(roundTripMs),
      m_limit(std::min(firstLimit != 0                     ? firstLimit
                       : roundTripMs >= kLongRoundTripMs ? kFirstLimitLongRoundTrip
                                                         : kFirstLimit,
                       m_most)),
      m_windowStartMs(startMs),
      m_bestLimit(m_limit) {
  if (m_limit == m_most) m_settled = true;
  // The first chunks also paid for opening their connections.
  m_warmUp = m_limit;
}

void InFlightTuner::Change(uint32_t limit) {
  m_limit = limit;
  // Those in flight now started under the old limit, and a new one first
  // opens its connection.
  m_warmUp = limit;
  m_windowBytes = 0;
  m_windowChunks = 0;
  m_longestGapMs = 0;
}

uint32_t InFlightTuner::OnConfirmed(uint64_t bytes, uint64_t nowMs) {
  if (m_settled) return m_limit;
  if (m_warmUp > 0) {
    // The window opens at the last confirmation of the old limit.
    if (--m_warmUp == 0) m_windowStartMs = m_lastConfirmedMs = nowMs;
    return m_limit;
  }
  // Confirmations that come together (PUTs that finished together) belong
  // to one moment: the window opens after the last of its first moment, and
  // closes only once a later moment has passed whole, so a window of bursts
  // counts each burst once.
  const bool sameMoment = nowMs <= m_lastConfirmedMs + kSameMomentMs;
  if (sameMoment && m_windowChunks == 0) {
    m_windowStartMs = m_lastConfirmedMs = nowMs;
    return m_limit;
  }
  if (!sameMoment && m_windowChunks >= 2 * (m_limit + 1) && m_lastConfirmedMs - m_windowStartMs >= kShortestWindowMs) {
    Decide();
    // This confirmation opens the next window, or starts its warm-up.
    return OnConfirmed(bytes, nowMs);
  }
  m_windowBytes += bytes;
  ++m_windowChunks;
  m_longestGapMs = std::max(m_longestGapMs, nowMs - m_lastConfirmedMs);
  m_lastConfirmedMs = nowMs;
  return m_limit;
}

void InFlightTuner::Decide() {
  const double elapsed = static_cast<double>(m_lastConfirmedMs - m_windowStartMs);
  const double rate = static_cast<double>(m_windowBytes) / elapsed;
  if (rate > m_bestRate * (1.0 + kWorthwhileGain)) {
    m_bestRate = rate;
    m_bestLimit = m_limit;
    // At `rate` a chunk spends chunkBytes / rate on the link and its PUT one
    // round trip more, so 1 + rate x round trip / chunkBytes in flight keep
    // the link busy. With that many already, more would only queue.
    const double chunkBytes = static_cast<double>(m_windowBytes) / m_windowChunks;
    const bool inStep = static_cast<double>(m_longestGapMs) > 2.0 * chunkBytes / rate + m_roundTripMs / 2.0;
    const bool linkFull = m_roundTripMs > 0 && !inStep && 1.0 + rate * m_roundTripMs / chunkBytes <= m_limit;
    if (m_limit < m_most && !linkFull) {
      // Doubling finds a long link's count in a few steps; each step costs
      // a moment of idle link while the new PUTs open their connections.
      Change(std::min(2 * m_limit, m_most));
    } else {
      m_settled = true;
    }
  } else {
    // More stopped helping: back to the best count, and stay there.
    m_settled = true;
    Change(m_bestLimit);
  }
}

namespace {

class SideBySideSender final : private ITskCallBack {
 public:
  SideBySideSender(Platform& platform, const Manifest& manifest, const std::vector<ChunkOrder>& required,
                   const ChunkParallelism& parallelism, uint32_t roundTripMs, IChunkLoopObserver& observer)
      : m_platform(platform),
        m_manifest(manifest),
        m_required(required),
        m_observer(observer),
        m_workers(parallelism.automatic ? kMostChunksInFlight
                                        : std::clamp<uint32_t>(parallelism.count, 1, kMostChunksInFlight)),
        m_bodiesInTurn(parallelism.bodiesInTurn) {
    if (parallelism.automatic) {
      // Bodies in turn over a long round trip: the first bodies still leave
      // side by side (through the connections' buffers, faster than the link
      // takes them), so the first batch finishes together and waits a round
      // trip with the link idle. Twice the usual first count keeps the link
      // busy through it; from then on the answers come one by one.
      const bool longTrip = roundTripMs >= InFlightTuner::kLongRoundTripMs;
      const uint32_t first = m_bodiesInTurn && longTrip ? MostFirstInFlight(parallelism, required.size()) : 0;
      m_tuner.emplace(kMostChunksInFlight, platform.MonotonicMs(), roundTripMs, first);
    }
    // Made on the upload thread, which waits in Run meanwhile: the first
    // worker sends over its connection, already open from the prepare
    // exchange and kept open for the commit.
    m_inherited = UseConnections::Current();
    m_log = CurrentRequestLog();  // the workers log their requests as the task's
    m_cancelWatch = CurrentCancelWatch();  // and answer to its cancel
    m_limit = m_tuner ? m_tuner->Limit() : m_workers;
  }

  // Workers start as the limit grows, not all at once: under `auto` most
  // uploads never need more than a few, and every thread costs its stack and
  // an allocator arena that outlives it.
  Outcome Run() {
    std::vector<std::unique_ptr<PlatformThread>> threads;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      const uint32_t wanted = std::min(m_limit, m_workers);
      while (!m_stop && !m_cannotStart && threads.size() < wanted) {
        const auto i = static_cast<uint32_t>(threads.size());
        Connections* inherited = i == 0 ? m_inherited : nullptr;
        lock.unlock();
        std::unique_ptr<PlatformThread> thread =
            m_platform.StartThread([this, inherited, i] { WorkCatchingAll(inherited, i); });
        lock.lock();
        if (!thread) {
          m_cannotStart = true;  // fewer workers than asked for still send everything
          break;
        }
        threads.push_back(std::move(thread));
      }
      if (threads.empty()) break;
      // Until every worker has ended, or the limit lets one more start.
      m_changed.wait(lock, [this, &threads] {
        return m_ended == threads.size() ||
               (!m_stop && !m_cannotStart && threads.size() < std::min(m_limit, m_workers));
      });
      if (m_ended == threads.size()) break;
    }
    lock.unlock();
    if (threads.empty()) WorkCatchingAll(nullptr, 0);  // no thread at all: this one sends, one chunk at a time
    for (auto& thread : threads) thread->Join();
    std::lock_guard<std::mutex> guard(m_lock);
    return m_failure ? *m_failure : Outcome::Ok();
  }

 private:
  // What every attempt reports through: the upload's progress, and an abort
  // once the upload is cancelled or another chunk has failed for good.
  int32_t OnProgress(int32_t count) override { return m_observer.OnProgress(count); }
  bool IsCancelled() override { return m_abort.load() || m_observer.IsCancelled(); }
  // The PUTs aborted because a chunk failed for good say so, so that the
  // failure that decided the upload is the one the log reports.
  AbortCause Cause() override { return m_abort.load() ? AbortCause::kSiblingFailed : AbortCause::kCancelled; }

  // Bodies in turn: PUTs that share a link fairly all finish their bodies
  // together and then all wait a round trip for their answers while the
  // link idles; one body after another keeps it busy with the next while
  // the earlier ones wait. A PUT sends once no earlier one still has body
  // bytes to send, or once the earliest has sent nothing for a while (a
  // stalled connection must not hold up the others).
  bool WaitForTurnToSend() override {
    if (!m_bodiesInTurn) return true;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      const uint64_t now = m_platform.MonotonicMs();
      if (m_bodies.empty() || *m_bodies.begin() >= t_position) {
        m_frontSentMs = now;
        return true;
      }
      if (IsCancelled()) return false;
      if (now - m_frontSentMs > kStalledBodyMs) return true;
      m_changed.wait_for(lock, std::chrono::milliseconds(kTurnSliceMs));
    }
  }
  void OnBodySent() override {
    if (!m_bodiesInTurn) return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_bodies.erase(t_position);
    m_frontSentMs = m_platform.MonotonicMs();
    m_changed.notify_all();
  }
  // A PUT at list position k is about to send its body (again, on a retry),
  // or is done with it.
  void BodyStarts(size_t k) {
    t_position = k;
    if (!m_bodiesInTurn) return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bodies.empty()) m_frontSentMs = m_platform.MonotonicMs();
    m_bodies.insert(k);
  }
  void BodyEnds(size_t k) {
    if (!m_bodiesInTurn) return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_bodies.erase(k);
    m_changed.notify_all();
  }

  void WaitOutPause() {
    while (m_observer.IsPaused() && !IsCancelled()) m_platform.SleepMs(kPausePollMs);
  }

  // The next list position, once a PUT may start; false when there is none.
  // Only the first `limit` workers send: under a limit below the worker
  // count the same few go on over the connections they have open, where any
  // idle worker taking the next chunk would open one more connection, and
  // pay its round trips, for each of them.
  bool Take(uint32_t worker, size_t* k) {
    std::unique_lock<std::mutex> lock(m_lock);
    // A cancel wakes no one, but every PUT that ends does.
    m_changed.wait(lock, [this, worker] {
      return m_stop || m_next >= m_required.size() || (m_inFlight < m_limit && worker < m_limit) || IsCancelled();
    });
    if (m_stop || m_next >= m_required.size() || IsCancelled()) return false;
    *k = m_next++;
    ++m_inFlight;
    return true;
  }

  // First attempts start in list order: position k goes once k - 1 has, or
  // at once when the upload has failed for good (the position before may
  // never take its turn then, and nothing more is sent anyway).
  void TakeTurn(size_t k) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this, k] { return m_started == k || m_abort.load(); });
    m_started = k + 1;
    m_changed.notify_all();
  }

  void Release(bool sent, uint32_t length) {
    std::lock_guard<std::mutex> guard(m_lock);
    --m_inFlight;
    if (sent && m_tuner) m_limit = m_tuner->OnConfirmed(length, m_platform.MonotonicMs());
    m_changed.notify_all();
  }

  // Chunk buffers go round the workers: each buffer is made once, so memory
  // stays at one chunk per PUT in flight whichever threads send them (a
  // buffer freed on one thread and made anew on another would stay with the
  // first thread's allocator arena).
  std::unique_ptr<char[]> TakeBuffer() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_buffers.empty()) {
        std::unique_ptr<char[]> buffer = std::move(m_buffers.back());
        m_buffers.pop_back();
        return buffer;
      }
    }
    return std::unique_ptr<char[]>(new (std::nothrow) char[kChunkSize]);
  }
  void GiveBack(std::unique_ptr<char[]> buffer) {
    if (!buffer) return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_buffers.push_back(std::move(buffer));
  }

  void Stop(const Outcome* failure) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (failure && !m_failure) {
      m_failure = *failure;
      m_abort = true;  // the PUTs in flight end at their next read
    }
    m_stop = true;
    m_changed.notify_all();
  }

  // No exception may leave a worker thread: memory that runs out ends the
  // upload FAILED like any chunk that fails for good.
  void WorkCatchingAll(Connections* inherited, uint32_t worker) noexcept {
    try {
      Work(inherited, worker);
    } catch (...) {
      const Outcome outOfResources = Outcome::Of(OutcomeKind::kOutOfResources);
      Stop(&outOfResources);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_ended;
    m_changed.notify_all();
  }

  void Work(Connections* inherited, uint32_t worker) {
    // A thread of its own, so connections of its own (or the upload
    // thread's, while that one waits).
    Connections own;
    UseConnections use(inherited ? *inherited : own);
    const RequestLogScope logged(m_log);
    const CancelWatchScope watched(m_cancelWatch);
    for (;;) {
      WaitOutPause();  // no new PUT starts while paused
      if (IsCancelled()) return Stop(nullptr);  // after a cancel nothing more is read or sent
      size_t k = 0;
      if (!Take(worker, &k)) return;
      WaitOutPause();  // paused while waiting for room
      uint64_t offset = 0;
      uint32_t length = 0;
      if (!ChunkExtent(m_manifest, m_required[k], &offset, &length)) {
        // The chunk count and the size disagree: nothing more to read.
        TakeTurn(k);
        Stop(nullptr);
        return Release(false, 0);
      }
      const std::string& url = m_required[k].url;
      std::unique_ptr<char[]> buffer = TakeBuffer();
      if (!buffer) {
        const Outcome outOfResources = Outcome::Of(OutcomeKind::kOutOfResources);
        Stop(&outOfResources);
        TakeTurn(k);
        return Release(false, 0);
      }
      // A URL that is not http or https is never requested, and the file is
      // not even read for it.
      const auto read = [&] {
        if (IsCancelled()) return Outcome::Of(OutcomeKind::kCancelled);  // after a cancel nothing is read
        if (!IsHttpUrl(url.c_str())) return Outcome::Of(OutcomeKind::kChunkFailed);
        return ReadChunk(m_platform, m_manifest.path, offset, length, buffer.get());
      };
      // Read before taking the turn, so reads overlap the PUTs in flight.
      Outcome attempt = read();
      TakeTurn(k);
      bool sent = false;
      for (int failures = 0;;) {
        if (IsCancelled()) break;  // cancelled while reading: nothing goes out
        // An attempt whose read failed sends nothing; it counts all the same.
        if (attempt.ok()) {
          const RequestAttemptScope numbered(failures + 1);
          BodyStarts(k);
          attempt = SendChunk(m_platform, m_manifest.path, url, offset, length, *this, buffer.get());
          BodyEnds(k);
        }
        sent = attempt.ok();
        if (sent || IsCancelled()) break;  // a cancelled chunk is not tried again
        if (++failures >= kAttemptsPerChunk) {
          Stop(&attempt);
          break;
        }
        WaitOutPause();  // a pause holds the transfer between attempts
        if (IsCancelled()) break;
        attempt = read();  // each retry reads the chunk afresh
      }
      GiveBack(std::move(buffer));
      Release(sent, length);
    }
  }

  Platform& m_platform;
  const Manifest& m_manifest;
  const std::vector<ChunkOrder>& m_required;
  IChunkLoopObserver& m_observer;
  const uint32_t m_workers;
  const bool m_bodiesInTurn;
  static constexpr uint64_t kStalledBodyMs = 200;
  static constexpr uint32_t kTurnSliceMs = 10;
  static thread_local size_t t_position;  // the list position this worker sends
  std::atomic<bool> m_abort{false};
  Connections* m_inherited = nullptr;  // the upload thread's, if it has some
  const RequestLogTarget* m_log = nullptr;  // the task's request log, if any
  const CancelWatch* m_cancelWatch = nullptr;  // the task's cancel, if any

  std::mutex m_lock;  // guards what follows
  std::condition_variable m_changed;
  size_t m_next = 0;     // the next list position to take
  size_t m_started = 0;  // positions whose first attempt has started
  uint32_t m_inFlight = 0;
  uint32_t m_limit = 1;
  bool m_stop = false;
  uint32_t m_ended = 0;        // workers that have ended
  bool m_cannotStart = false;  // a worker thread could not be started
  std::optional<Outcome> m_failure;  // the first chunk to fail every attempt
  std::optional<InFlightTuner> m_tuner;
  std::vector<std::unique_ptr<char[]>> m_buffers;  // made, and free now
  std::set<size_t> m_bodies;  // positions in flight whose body is not all out
  uint64_t m_frontSentMs = 0;  // when the earliest of them last sent
};

thread_local size_t SideBySideSender::t_position = 0;

}  // namespace

Outcome SendChunksSideBySide(Platform& platform, const Manifest& manifest, const std::vector<ChunkOrder>& required,
                             const ChunkParallelism& parallelism, uint32_t roundTripMs, IChunkLoopObserver& observer) {
  SideBySideSender sender(platform, manifest, required, parallelism, roundTripMs, observer);
  return sender.Run();
}

}  // namespace chunkup
