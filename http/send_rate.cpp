#include "http/send_rate.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "base/rate_text.h"
#include "platform/platform.h"

namespace chunkup {
namespace {

// Far beyond any link, and small enough that rate x ms never overflows.
constexpr uint64_t kMostBytesPerSecond = uint64_t{1} << 40;
constexpr uint32_t kLongestSleepMs = 10;

}  // namespace

uint64_t TokenBucket::Depth() const { return std::max(m_rate / 10, kPiece) * 1000; }

void TokenBucket::SetRate(uint64_t bytesPerSecond, uint64_t nowMs) {
  bytesPerSecond = std::min(bytesPerSecond, kMostBytesPerSecond);
  if (m_rate == 0) {
    m_milliTokens = 0;
  } else {
    Take(0, nowMs);  // fills up to now at the old rate
  }
  m_rate = bytesPerSecond;
  m_lastMs = nowMs;
  m_milliTokens = std::min(m_milliTokens, Depth());
}

uint64_t TokenBucket::Take(uint64_t wanted, uint64_t nowMs) {
  if (m_rate == 0) return wanted;
  if (nowMs > m_lastMs) {
    // Past the depth, more time adds nothing: no overflow for long idle gaps.
    const uint64_t elapsed = std::min<uint64_t>(nowMs - m_lastMs, 1000000);
    m_milliTokens = std::min(m_milliTokens + m_rate * elapsed, Depth());
    m_lastMs = nowMs;
  }
  const uint64_t whole = m_milliTokens / 1000;
  if (wanted == 0 || whole < std::min(wanted, kPiece)) return 0;
  const uint64_t granted = std::min(wanted, whole);
  m_milliTokens -= granted * 1000;
  return granted;
}

uint64_t TokenBucket::WaitMs(uint64_t wanted) const {
  if (m_rate == 0) return 1;
  const uint64_t needed = std::min(wanted, kPiece) * 1000;
  if (m_milliTokens >= needed) return 1;
  // (needed - held) / rate, rounded up: the time its missing tokens take.
  return std::max<uint64_t>(1, (needed - m_milliTokens + m_rate - 1) / m_rate);
}

uint64_t SendRateFromEnvironment() {
  std::string text;
  uint64_t bytes = 0;
  if (!GetEnvironmentValue("CHUNKUP_RATE_LIMIT", &text) || !ParseRateBytes(text, 1, &bytes)) return 0;
  return std::min(bytes, kMostBytesPerSecond);
}

namespace {

// The one budget of the process.
class SendBudget {
 public:
  void Add(uint64_t rate) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_rates.insert(rate);
    Apply();
  }
  void Remove(uint64_t rate) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_rates.find(rate);
    if (found != m_rates.end()) m_rates.erase(found);
    Apply();
  }
  bool Limited() const { return m_limited.load(std::memory_order_relaxed); }
  // What may go now, or 0 with the time to wait in `waitMs`.
  size_t Take(size_t wanted, uint32_t* waitMs) {
    std::lock_guard<std::mutex> guard(m_lock);
    const uint64_t granted = m_bucket.Take(wanted, SystemPlatform().MonotonicMs());
    *waitMs = static_cast<uint32_t>(std::min<uint64_t>(m_bucket.WaitMs(wanted), kLongestSleepMs));
    return static_cast<size_t>(granted);
  }

 private:
  // The lowest rate of the leases alive; none, no limit.
  void Apply() {
    const uint64_t rate = m_rates.empty() ? 0 : *m_rates.begin();
    if (rate != m_bucket.Rate()) m_bucket.SetRate(rate, SystemPlatform().MonotonicMs());
    m_limited = rate != 0;
  }

  std::mutex m_lock;  // guards the bucket and the rates
  TokenBucket m_bucket;
  std::multiset<uint64_t> m_rates;
  std::atomic<bool> m_limited{false};
};

SendBudget& Budget() {
  static SendBudget* budget = new SendBudget;  // never destroyed: workers may outlive statics
  return *budget;
}

}  // namespace

SendRateLease::SendRateLease(uint64_t bytesPerSecond) : m_rate(bytesPerSecond) {
  if (m_rate != 0) Budget().Add(m_rate);
}

SendRateLease::~SendRateLease() {
  if (m_rate != 0) Budget().Remove(m_rate);
}

size_t WaitForSendAllowance(size_t wanted, ITskCallBack* callback) {
  SendBudget& budget = Budget();
  for (;;) {
    // A lease that ends while this PUT waits lifts the limit for it too.
    if (!budget.Limited()) return wanted;
    uint32_t waitMs = 0;
    if (const size_t granted = budget.Take(wanted, &waitMs)) return granted;
    if (callback && callback->IsCancelled()) return 0;
    SystemPlatform().SleepMs(waitMs);
  }
}

}  // namespace chunkup
