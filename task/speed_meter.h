#pragma once

#include <cstdint>

namespace chunkup {

// Byte rate over two consecutive windows of 20 s, on a 64-bit millisecond
// clock with 64-bit byte counts, so no rate a link can reach overflows. The
// windows start at the first byte counted, and time while the upload is held
// (paused) stays out of them. Not thread-safe: the task guards it.
class SpeedMeter {
 public:
  static constexpr uint64_t kWindowMs = 20000;

  // Neither window has started: the first counted bytes start both.
  bool IsIdle() const { return m_windowStart == 0 && m_prevStart == 0; }
  void Start(uint64_t now) { m_windowStart = m_prevStart = now; }
  // Counts bytes that went out.
  void Count(uint64_t bytes) { m_windowBytes += bytes; }
  // Takes back bytes of an attempt that failed: they did not go out, so they
  // leave the rate too (the newest window first, never below zero).
  void TakeBack(uint64_t bytes);
  // The upload is held from `now` until Resume: that time leaves both
  // windows. A second Hold, or a Resume while not held, changes nothing.
  void Hold(uint64_t now);
  void Resume(uint64_t now);
  // Bytes per second in steps of 1000; moves the windows on once the current
  // one is kWindowMs old. 0 while idle or held, and the windows stay put.
  uint64_t Rate(uint64_t now);

  // Observations for tests.
  uint64_t WindowStart() const { return m_windowStart; }
  uint64_t WindowBytes() const { return m_windowBytes; }
  uint64_t PrevStart() const { return m_prevStart; }
  uint64_t PrevBytes() const { return m_prevBytes; }

 private:
  uint64_t m_windowStart = 0;  // 0: not started
  uint64_t m_windowBytes = 0;
  uint64_t m_prevStart = 0;  // 0: not started
  uint64_t m_prevBytes = 0;
  bool m_held = false;
  uint64_t m_heldSince = 0;
};

}  // namespace chunkup
