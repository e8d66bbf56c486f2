#include "http/connections.h"

#include <utility>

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

CURL* NewHandle() {
  CURL* handle = curl_easy_init();
  // A host has many threads: libcurl must not touch signal handlers (see
  // Request in transport.cpp).
  if (handle) curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  return handle;
}
}  // namespace

Connections::Connections() : m_held(std::make_unique<Held>()) {}
Connections::~Connections() = default;

void Connections::Close() { m_held = std::make_unique<Held>(); }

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
