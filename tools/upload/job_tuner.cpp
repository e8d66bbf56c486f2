#include "tools/upload/job_tuner.h"

#include <algorithm>

namespace chunkup::cli {

JobTuner::JobTuner(int64_t startMs, int most)
    : m_most(std::clamp(most, 1, kMostLimit)),
      m_limit(std::min(kFirstLimit, m_most)),
      m_windowStartMs(startMs),
      m_bestLimit(m_limit) {
  if (m_limit == m_most) m_settled = true;
}

int JobTuner::OnFileEnded(uint64_t bytes, int64_t nowMs) {
  if (m_settled) return m_limit;
  // Each file also counts a little, so a run of empty files still measures.
  m_windowBytes += bytes + 1;
  ++m_windowFiles;
  const int64_t elapsed = nowMs - m_windowStartMs;
  if (m_windowFiles < m_limit || elapsed < kShortestWindowMs) return m_limit;

  const double rate = static_cast<double>(m_windowBytes) / static_cast<double>(elapsed);
  if (rate > m_bestRate * (1.0 + kWorthwhileGain) && m_limit < m_most) {
    m_bestRate = rate;
    m_bestLimit = m_limit;
    m_limit = std::min(2 * m_limit, m_most);
  } else {
    // More stopped helping (or the most is reached): the best count, and stay.
    if (rate > m_bestRate * (1.0 + kWorthwhileGain)) m_bestLimit = m_limit;
    m_limit = m_bestLimit;
    m_settled = true;
  }
  // The files in flight now started under the old count; the next window
  // starts here all the same, the small error being theirs.
  m_windowStartMs = nowMs;
  m_windowBytes = 0;
  m_windowFiles = 0;
  return m_limit;
}

}  // namespace chunkup::cli
