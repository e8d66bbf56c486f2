#include "http/connections.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "http/reused_handle.h"

namespace chunkup {

struct Connections::Held {
  CURL* handle = nullptr;
  bool borrowed = false;  // a request is using the handle now
  DnsCacheLease lease;    // the share the handle is attached to
  ~Held() {
    // The handle leaves the share in curl_easy_cleanup; the lease goes after.
    if (handle) curl_easy_cleanup(handle);
  }
};

namespace {
thread_local Connections* t_current = nullptr;

// Handles whose connections a finished line of requests left open, for the
// process's next ones: a host that uploads many files pays a new connection
// (and its round trips) only when none is idle. Bounded in count and idle
// time; what is past either is closed at the next take or return.
class IdleHandles {
 public:
  static constexpr size_t kMostIdle = 32;
  // Below the idle time a service usually keeps a quiet connection for, so
  // that one taken again is most likely still open at the other end.
  static constexpr std::chrono::seconds kLongestIdle{4};

  static IdleHandles& Process() {
    // Never destroyed: handles must not be cleaned up while the process
    // ends (libcurl may be gone by then); the sockets close with it.
    static IdleHandles* const pool = new IdleHandles;
    return *pool;
  }

  void Give(CURL* handle, DnsCacheLease lease) {
    std::vector<Entry> closing;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      TakeStale(&closing);
      m_idle.push_back(Entry{handle, std::move(lease), Clock::now()});
      if (m_idle.size() > kMostIdle) {
        closing.push_back(std::move(m_idle.front()));
        m_idle.erase(m_idle.begin());
      }
    }
    Close(closing);
  }

  // The handle returned last (its connections most likely still open), or
  // false when none is idle.
  bool Take(CURL** handle, DnsCacheLease* lease) {
    std::vector<Entry> closing;
    bool found = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      TakeStale(&closing);
      if (!m_idle.empty()) {
        *handle = m_idle.back().handle;
        *lease = std::move(m_idle.back().lease);
        m_idle.pop_back();
        found = true;
      }
    }
    Close(closing);
    return found;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    CURL* handle;
    DnsCacheLease lease;
    Clock::time_point since;
  };

  // The oldest come first; those idle too long leave for `closing`.
  void TakeStale(std::vector<Entry>* closing) {
    const Clock::time_point oldest = Clock::now() - kLongestIdle;
    size_t stale = 0;
    while (stale < m_idle.size() && m_idle[stale].since < oldest) ++stale;
    for (size_t i = 0; i < stale; ++i) closing->push_back(std::move(m_idle[i]));
    m_idle.erase(m_idle.begin(), m_idle.begin() + static_cast<std::ptrdiff_t>(stale));
  }

  // Outside the lock: closing a connection may wait on the network.
  static void Close(std::vector<Entry>& closing) {
    for (Entry& entry : closing) {
      curl_easy_cleanup(entry.handle);  // leaves the share; the lease goes after
      entry.lease.reset();
    }
  }

  std::mutex m_lock;
  std::vector<Entry> m_idle;  // oldest first
};

CURL* NewHandle() {
  CURL* handle = curl_easy_init();
  // A host has many threads: libcurl must not touch signal handlers (see
  // Request in transport.cpp).
  if (handle) curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  return handle;
}
}  // namespace

Connections::Connections() : m_held(std::make_unique<Held>()) {}
Connections::~Connections() { Close(); }

void Connections::Close() {
  if (m_held->handle && !m_held->borrowed) {
    IdleHandles::Process().Give(m_held->handle, std::move(m_held->lease));
    m_held->handle = nullptr;
  }
  m_held = std::make_unique<Held>();
}

UseConnections::UseConnections(Connections& connections) : m_previous(t_current) { t_current = &connections; }
UseConnections::~UseConnections() { t_current = m_previous; }
Connections* UseConnections::Current() { return t_current; }

namespace {
Connections::Held* CurrentHeld() { return t_current ? t_current->held() : nullptr; }
}  // namespace

CURL* TakeRequestHandle() {
  Connections::Held* held = CurrentHeld();
  if (!held || held->borrowed) return NewHandle();
  if (held->handle) {
    // Options back to their defaults; open connections, the DNS share and
    // the cached TLS sessions stay.
    curl_easy_reset(held->handle);
    curl_easy_setopt(held->handle, CURLOPT_NOSIGNAL, 1L);
  } else if (!ShareRenewalAsked() && IdleHandles::Process().Take(&held->handle, &held->lease)) {
    curl_easy_reset(held->handle);
    curl_easy_setopt(held->handle, CURLOPT_NOSIGNAL, 1L);
  } else {
    held->handle = NewHandle();
    if (!held->handle) return nullptr;
  }
  held->borrowed = true;
  return held->handle;
}

void ReturnRequestHandle(CURL* handle, DnsCacheLease lease, bool attached) {
  if (!handle) return;
  Connections::Held* held = CurrentHeld();
  if (held && held->borrowed && held->handle == handle) {
    held->borrowed = false;
    if (attached) held->lease = std::move(lease);  // the share the handle is attached to now
    return;
  }
  curl_easy_cleanup(handle);
}

}  // namespace chunkup
