#include "task/speed_meter.h"

#include <algorithm>

namespace chunkup {

void SpeedMeter::TakeBack(uint64_t bytes) {
  const uint64_t fromWindow = std::min(bytes, m_windowBytes);
  m_windowBytes -= fromWindow;
  m_prevBytes -= std::min(bytes - fromWindow, m_prevBytes);
}

uint64_t SpeedMeter::Rate(uint64_t now) {
  if (m_prevStart == 0) m_prevStart = now;
  if (m_windowStart == 0) m_windowStart = now;
  if (now <= m_prevStart) return 0;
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
