// When a task opens its warm connections (CHUNKUP_WARM_CONNECTIONS=1, see
// http/warm_connections.h): once the digests are expected within a second.
// Earlier, a slow disk could leave them idle long enough for the service to
// close them; later, their handshake would not be over by the prepare.
#pragma once

#include <cstdint>
#include <string>

#include "http/warm_connections.h"
#include "platform/platform.h"

namespace chunkup {

class EarlyConnections {
 public:
  // Whether CHUNKUP_WARM_CONNECTIONS asks for them (read when each upload starts).
  static bool Wanted();

  // `count` connections to `serviceHost` for a file of `chunkCount` chunks;
  // none for a file too small to hash for longer than a handshake takes.
  // Those no request took close with it.
  EarlyConnections(Platform& platform, std::string serviceHost, unsigned count, uint32_t chunkCount);

  // Called before each chunk is read for its digest.
  void OnChunk();

  static constexpr uint32_t kFewestChunks = 8;
  static constexpr uint64_t kAheadMs = 1000;

 private:
  Platform& m_platform;
  const std::string m_serviceHost;
  const unsigned m_count;
  const uint32_t m_chunkCount;
  uint32_t m_chunksStarted = 0;
  uint64_t m_startMs;
  bool m_opened = false;
  WarmConnections m_connections;
};

}  // namespace chunkup
