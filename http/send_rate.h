// The process-wide cap on what chunk PUTs send, CHUNKUP_RATE_LIMIT: one token
// bucket that every PUT of every task draws from in libcurl's read callback.
// CURL_UPLOAD_SPEEDLIMIT caps each connection, so four PUTs in flight (or four
// files at once) send four times its rate; under this budget they share one,
// and a task that ends leaves its share to those still sending.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/transfer_callback.h"

namespace chunkup {

// Bytes may go at `rate` per second, in bursts up to the bucket's depth (a
// tenth of a second's worth, at least kPiece). Tokens are kept in thousandths
// of a byte, so slow rates lose nothing to rounding. Pure: the caller passes
// the time. Not thread-safe.
class TokenBucket {
 public:
  // The least a Take hands out when more was wanted: pieces of libcurl's
  // upload buffer, not a trickle of callbacks for a few bytes each.
  static constexpr uint64_t kPiece = 16 * 1024;

  // 0: no limit. The tokens held stay, up to the new depth; a bucket that had
  // no rate starts empty.
  void SetRate(uint64_t bytesPerSecond, uint64_t nowMs);
  uint64_t Rate() const { return m_rate; }
  // Up to `wanted` bytes that may go at `nowMs`, or 0 while fewer than
  // min(wanted, kPiece) are there (all of `wanted` without a limit).
  uint64_t Take(uint64_t wanted, uint64_t nowMs);
  // Milliseconds until a Take of `wanted` gets something, at least 1.
  uint64_t WaitMs(uint64_t wanted) const;

 private:
  uint64_t Depth() const;  // in thousandths of a byte

  uint64_t m_rate = 0;
  uint64_t m_milliTokens = 0;
  uint64_t m_lastMs = 0;
};

// CHUNKUP_RATE_LIMIT as the environment has it now, in bytes per second
// (base/rate_text.h's forms: "5M", "500k", a bare number of bytes); 0 when unset
// or not a rate.
uint64_t SendRateFromEnvironment();

// While one lives, every chunk PUT of the process shares the budget of
// `bytesPerSecond`; with several alive (tasks started with different
// settings), the lowest. 0 adds no limit.
class SendRateLease {
 public:
  explicit SendRateLease(uint64_t bytesPerSecond);
  ~SendRateLease();
  SendRateLease(const SendRateLease&) = delete;
  SendRateLease& operator=(const SendRateLease&) = delete;

 private:
  uint64_t m_rate;
};

// For libcurl's read callback: how many of `wanted` bytes may go now. While
// the budget has none it waits in sleeps of at most 10 ms, asking `callback`
// (may be null) between them; 0 once it says the transfer is cancelled.
// Without a limit, `wanted` at once.
size_t WaitForSendAllowance(size_t wanted, ITskCallBack* callback);

}  // namespace chunkup
