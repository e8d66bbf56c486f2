#include "http/warm_connections.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace chunkup {

#ifndef _WIN32
namespace {

using Clock = std::chrono::steady_clock;

// Warm sockets are taken within moments of being opened (the digests end
// soon after); one older than this may have been closed by the service as
// idle, and a request on it would fail where a fresh connection would not.
constexpr std::chrono::seconds kLongestWarm{3};

struct Warm {
  uint64_t id;  // fd numbers come back once closed; this does not
  int fd;
  sockaddr_storage address;
  socklen_t length;
  Clock::time_point since;
};

// The process's warm sockets.
class WarmPool {
 public:
  static WarmPool& Process() {
    static WarmPool* const pool = new WarmPool;  // never destroyed: workers may outlive statics
    return *pool;
  }

  // Keeps `warm` (its id filled in here); answers the id.
  uint64_t Add(Warm warm) {
    std::lock_guard<std::mutex> guard(m_lock);
    warm.id = ++m_lastId;
    m_warm.push_back(warm);
    m_waiting = true;
    return warm.id;
  }

  // Takes a connected, quiet, young socket to `address`; -1 when none.
  // Those past their age or broken are closed on the way.
  int Take(const sockaddr* address, socklen_t length) {
    std::lock_guard<std::mutex> guard(m_lock);
    const Clock::time_point oldest = Clock::now() - kLongestWarm;
    int found = -1;
    for (size_t i = 0; i < m_warm.size();) {
      Warm& warm = m_warm[i];
      const bool stale = warm.since < oldest;
      const bool same = !stale && found < 0 && warm.length == length && std::memcmp(&warm.address, address, length) == 0;
      if (!stale && !same) {
        ++i;
        continue;
      }
      if (same && Ready(warm.fd)) {
        found = warm.fd;
      } else if (same && Connecting(warm.fd)) {
        ++i;  // not yet: a later connection may take it
        continue;
      } else {
        ::close(warm.fd);
      }
      m_warm.erase(m_warm.begin() + static_cast<std::ptrdiff_t>(i));
    }
    m_waiting = !m_warm.empty();
    return found;
  }

  // Closes the socket `id` if it still waits (no request took it).
  void Drop(uint64_t id) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = 0; i < m_warm.size(); ++i) {
      if (m_warm[i].id != id) continue;
      ::close(m_warm[i].fd);
      m_warm.erase(m_warm.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    m_waiting = !m_warm.empty();
  }

  bool Waiting() const { return m_waiting.load(); }

 private:
  // Connected, nothing to read (an end of stream or bytes the service sent
  // unasked would make the first request fail) and no error pending.
  static bool Ready(int fd) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLIN | POLLERR | POLLHUP)) || !(p.revents & POLLOUT)) return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  static bool Connecting(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  std::mutex m_lock;  // guards what follows
  std::vector<Warm> m_warm;
  uint64_t m_lastId = 0;
  std::atomic<bool> m_waiting{false};
};

// A proxy takes the connections: warm ones to the service would go unused.
bool ProxyVariableSet() {
  static const char* const kNames[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  std::string value;
  for (const char* name : kNames)
    if (GetEnvironmentValue(name, &value) && !value.empty()) return true;
  return false;
}

// Host and port of "http://host[:port]/...", "https://..." or "host[:port]",
// as libcurl's own URL parser reads them for the request.
bool HostAndPort(const std::string& url, std::string* host, std::string* port) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  char* scheme = nullptr;
  char* user = nullptr;
  char* name = nullptr;
  char* number = nullptr;
  bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_DEFAULT_SCHEME) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0) &&
            // user names: leave the address to libcurl
            curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_NO_USER &&
            curl_url_get(parsed, CURLUPART_HOST, &name, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &number, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    *host = name;
    // An IPv6 address comes in brackets.
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    *port = number;
    ok = !host->empty();
  }
  curl_free(scheme);
  curl_free(user);
  curl_free(name);
  curl_free(number);
  curl_url_cleanup(parsed);
  return ok;
}

// The warm socket this thread's libcurl was just handed, until its socket
// callback, which libcurl calls next on the same thread, asks.
thread_local int t_handed = -1;

curl_socket_t OpenTakingWarm(void*, curlsocktype purpose, curl_sockaddr* address) {
  t_handed = -1;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int warm = WarmPool::Process().Take(&address->addr, address->addrlen);
    if (warm >= 0) return t_handed = warm;
  }
  // What libcurl does without this callback.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void WarmConnections::Open(const std::string& url, unsigned count) {
  count = std::min(count, kMostWarm);
  std::string host, port;
  if (count == 0 || ProxyVariableSet() || !HostAndPort(url, &host, &port)) return;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Only an address written out: looking a name up may take seconds that a
  // cancel could not cut short, and the task waits for this before it ends.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return;
  // libcurl tries the first address first; a connection to another one is
  // simply not taken.
  const addrinfo* first = found;
  if (first->ai_addrlen <= sizeof(sockaddr_storage)) {
    for (unsigned i = 0; i < count; ++i) {
      const int fd = ::socket(first->ai_family, first->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, first->ai_protocol);
      if (fd < 0) break;
      if (::connect(fd, first->ai_addr, first->ai_addrlen) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        break;
      }
      Warm warm{0, fd, {}, static_cast<socklen_t>(first->ai_addrlen), Clock::now()};
      std::memcpy(&warm.address, first->ai_addr, first->ai_addrlen);
      m_opened.push_back(WarmPool::Process().Add(warm));
    }
  }
  ::freeaddrinfo(found);
}

void WarmConnections::Close() {
  for (uint64_t id : m_opened) WarmPool::Process().Drop(id);
  m_opened.clear();
}

bool OfferWarmConnections(void* handle) {
  if (!WarmPool::Process().Waiting()) return false;
  curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_OPENSOCKETFUNCTION, OpenTakingWarm);
  return true;
}

bool TakenWarm(int64_t socket) {
  const bool taken = t_handed >= 0 && t_handed == socket;
  t_handed = -1;
  return taken;
}

#else   // Windows: no warm connections.

void WarmConnections::Open(const std::string&, unsigned) {}
void WarmConnections::Close() {}
bool OfferWarmConnections(void*) { return false; }
bool TakenWarm(int64_t) { return false; }

#endif

}  // namespace chunkup
