#include "task/speed_meter.h"

#include <algorithm>

namespace chunkup {

void SpeedMeter::TakeBack(uint64_t bytes) {
  const uint64_t fromWindow = std::min(bytes, m_windowBytes);
  m_windowBytes -= fromWindow;
  m_prevBytes -= std::min(bytes - fromWindow, m_prevBytes);
}

void SpeedMeter::Hold(uint64_t now) {
  if (m_held) return;
  m_held = true;
  m_heldSince = now;
}

void SpeedMeter::Resume(uint64_t now) {
  if (!m_held) return;
  m_held = false;
  // Each window start moves on by the part of the hold after it began: a
  // window that started during the hold starts again now.
  const auto moveOn = [this, now](uint64_t& start) {
    if (start != 0 && now > start) start += now - std::max(start, m_heldSince);
  };
  moveOn(m_windowStart);
  moveOn(m_prevStart);
}

uint64_t SpeedMeter::Rate(uint64_t now) {
  if (IsIdle() || m_held || now <= m_prevStart) return 0;
  // Whole bytes per millisecond first, so the rate moves in steps of 1000.
  const uint64_t rate = (m_prevBytes + m_windowBytes) / (now - m_prevStart) * 1000u;
  if (now - m_windowStart >= kWindowMs) {
    m_prevBytes = m_windowBytes;
    m_prevStart = m_windowStart;
    m_windowBytes = 0;
    m_windowStart = now;
  }
  return rate;
}

}  // namespace chunkup
