#include "task/early_connections.h"

#include <utility>

namespace chunkup {

bool EarlyConnections::Wanted() {
  std::string value;
  return GetEnvironmentValue("CHUNKUP_WARM_CONNECTIONS", &value) && value == "1";
}

EarlyConnections::EarlyConnections(Platform& platform, std::string serviceHost, unsigned count, uint32_t chunkCount)
    : m_platform(platform),
      m_serviceHost(std::move(serviceHost)),
      m_count(chunkCount >= kFewestChunks ? count : 0),
      m_chunkCount(chunkCount),
      m_startMs(platform.MonotonicMs()) {}

void EarlyConnections::OnChunk() {
  const uint32_t done = m_chunksStarted++;
  if (m_count == 0 || m_opened) return;
  // The time left at the pace so far; two chunks give a first pace.
  const uint64_t left = m_chunkCount - done;
  const uint64_t elapsed = m_platform.MonotonicMs() - m_startMs;
  if (left > 2 && (done < 2 || left * elapsed > kAheadMs * done)) return;
  m_opened = true;
  m_connections.Open(m_serviceHost, m_count);  // a numeric address: no lookup to wait for
}

}  // namespace chunkup
