// Connections to the service opened while a task still hashes its file
// (CHUNKUP_WARM_CONNECTIONS=1), so the prepare and the first chunk PUTs find
// their TCP handshake already done instead of paying a round trip for it after
// the last digest. libcurl keeps no connection it did not open for a request,
// so a warm socket is handed to it when it opens a new one to the same
// address; the bytes on the wire are the same, only sent sooner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chunkup {

class WarmConnections {
 public:
  WarmConnections() = default;
  ~WarmConnections() { Close(); }
  WarmConnections(const WarmConnections&) = delete;
  WarmConnections& operator=(const WarmConnections&) = delete;

  // Starts `count` connections (at most kMostWarm) to the host of `url`
  // (http:// or https://, or host:port) and returns without waiting for them.
  // Does nothing on Windows, behind a proxy variable, or for a host that is
  // not a numeric address (a name lookup could block).
  void Open(const std::string& url, unsigned count);
  // Closes those no request took.
  void Close();

  static constexpr unsigned kMostWarm = 8;

 private:
  std::vector<uint64_t> m_opened;  // the pool's ids of those opened here
};

// Inside http/: lets `handle` (a CURL*) open its next connection on a warm
// socket to the same address, when any waits; true then, and the socket
// callback asks TakenWarm about each socket it is given.
bool OfferWarmConnections(void* handle);
// Whether `socket` is a warm one just handed out (once per socket).
bool TakenWarm(int64_t socket);

}  // namespace chunkup
