#include "http/connections.h"

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>
#include <string>
#include <utility>

#include "http/reused_handle.h"

namespace chunkup {

namespace {

void CloseSocket(curl_socket_t socket) {
#ifdef _WIN32
  closesocket(socket);
#else
  close(socket);
#endif
}

// The same family, address and port.
bool SameAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && std::memcmp(&x->sin_addr, &y->sin_addr, sizeof x->sin_addr) == 0;
  }
  if (a->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

}  // namespace

// A connection opened ahead: the connect-only transfer while it runs, then
// the socket it made, taken from it.
struct OpenedAhead {
  CURLM* multi = nullptr;
  CURL* connecting = nullptr;
  DnsCacheLease lease;  // the share `connecting` is attached to
  curl_socket_t socket = CURL_SOCKET_BAD;  // connected, and ours to close
  curl_socket_t taken = CURL_SOCKET_BAD;   // what `socket` was taken as: libcurl must not close it
  sockaddr_storage peer{};
  curl_socket_t handedOver = CURL_SOCKET_BAD;  // given to a request, which closes it

  ~OpenedAhead() {
    EndConnecting();
    if (multi) curl_multi_cleanup(multi);  // whatever it kept, but not `taken`
    if (socket != CURL_SOCKET_BAD) CloseSocket(socket);
  }

  void EndConnecting() {
    if (!connecting) return;
    curl_multi_remove_handle(multi, connecting);
    curl_easy_cleanup(connecting);  // closes its socket, unless taken (KeepTaken)
    connecting = nullptr;
  }

  // Moves the connect on; once it is done, takes its socket.
  void Step() {
    if (!connecting) return;
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE || message->easy_handle != connecting) continue;
      curl_socket_t connected = CURL_SOCKET_BAD;
#ifdef _WIN32
      int length = sizeof peer;
#else
      socklen_t length = sizeof peer;
#endif
      if (message->data.result == CURLE_OK &&
          curl_easy_getinfo(connecting, CURLINFO_ACTIVESOCKET, &connected) == CURLE_OK &&
          connected != CURL_SOCKET_BAD && getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        socket = taken = connected;
      }
      EndConnecting();
      return;
    }
  }

  // The socket, if it is connected and the service has not closed it since
  // (an HTTP server sends nothing before a request: anything to read is its
  // end of the connection).
  bool Ready() {
    if (socket == CURL_SOCKET_BAD) return false;
    curl_waitfd wait{socket, CURL_WAIT_POLLIN, 0};
    int count = 0;
    if (curl_multi_wait(multi, &wait, 1, 0, &count) != CURLM_OK || (wait.revents & CURL_WAIT_POLLIN) != 0) {
      CloseSocket(socket);
      socket = CURL_SOCKET_BAD;
      return false;
    }
    return true;
  }

  // The connect-only transfer's socket stays open when it ends: it is ours
  // now, or a request's.
  static int KeepTaken(void* self, curl_socket_t item) {
    if (item != static_cast<OpenedAhead*>(self)->taken) CloseSocket(item);
    return 0;
  }

  // For the request's handle: the connected socket for its address, a new
  // one for any other.
  static curl_socket_t Open(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* ahead = static_cast<OpenedAhead*>(self);
    if (purpose == CURLSOCKTYPE_IPCXN && ahead->socket != CURL_SOCKET_BAD &&
        SameAddress(&address->addr, reinterpret_cast<const sockaddr*>(&ahead->peer))) {
      ahead->handedOver = ahead->socket;
      ahead->socket = CURL_SOCKET_BAD;
      return ahead->handedOver;
    }
    return ::socket(address->family, address->socktype, address->protocol);
  }
  static int Connected(void* self, curl_socket_t socket, curlsocktype) {
    return socket == static_cast<OpenedAhead*>(self)->handedOver ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
  }
};

struct Connections::Held {
  CURL* handle = nullptr;
  bool borrowed = false;  // a request is using the handle now
  DnsCacheLease lease;    // the share the handle is attached to
  std::unique_ptr<OpenedAhead> ahead;  // until a request has had its chance at it
  ~Held() {
    ahead.reset();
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

void Connections::OpenAhead(const char* url) {
  m_held->ahead.reset();
  // Only the TCP connection: the scheme goes plain, the port stays that of
  // the URL's own scheme, and no proxy is asked for (a request through one
  // would not go to this address anyway).
  CURLU* parts = curl_url();
  if (!parts) return;
  char* host = nullptr;
  char* port = nullptr;
  std::string target;
  // A URL without a scheme goes out as http (CURLOPT_DEFAULT_PROTOCOL).
  const std::string full = std::strstr(url, "://") ? std::string(url) : std::string("http://") + url;
  if (curl_url_set(parts, CURLUPART_URL, full.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    target = std::string("http://") + host + ":" + port + "/";
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parts);
  if (target.empty()) return;

  auto ahead = std::make_unique<OpenedAhead>();
  ahead->multi = curl_multi_init();
  ahead->connecting = NewHandle();
  if (!ahead->multi || !ahead->connecting) return;
  CURL* connecting = ahead->connecting;
  curl_easy_setopt(connecting, CURLOPT_URL, target.c_str());
  curl_easy_setopt(connecting, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(connecting, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(connecting, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(connecting, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(connecting, CURLOPT_CLOSESOCKETFUNCTION, &OpenedAhead::KeepTaken);
  curl_easy_setopt(connecting, CURLOPT_CLOSESOCKETDATA, ahead.get());
  ahead->lease = AcquireSharedDnsCache(false);
  curl_easy_setopt(connecting, CURLOPT_SHARE, ShareOf(ahead->lease));
  if (curl_multi_add_handle(ahead->multi, connecting) != CURLM_OK) return;
  ahead->Step();  // the name is looked up, the connect started
  m_held->ahead = std::move(ahead);
}

void Connections::OpenAheadStep() {
  if (m_held->ahead) m_held->ahead->Step();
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
  } else {
    held->handle = NewHandle();
    if (!held->handle) return nullptr;
  }
  held->borrowed = true;
  if (held->ahead) {
    // This request has the connection opened ahead, if it is ready now;
    // later ones would find it no better.
    std::unique_ptr<OpenedAhead>& ahead = held->ahead;
    ahead->Step();
    ahead->EndConnecting();
    if (ahead->Ready()) {
      curl_easy_setopt(held->handle, CURLOPT_OPENSOCKETFUNCTION, &OpenedAhead::Open);
      curl_easy_setopt(held->handle, CURLOPT_OPENSOCKETDATA, ahead.get());
      curl_easy_setopt(held->handle, CURLOPT_SOCKOPTFUNCTION, &OpenedAhead::Connected);
      curl_easy_setopt(held->handle, CURLOPT_SOCKOPTDATA, ahead.get());
    } else {
      ahead.reset();
    }
  }
  return held->handle;
}

void ReturnRequestHandle(CURL* handle, DnsCacheLease lease, bool attached) {
  if (!handle) return;
  Connections::Held* held = CurrentHeld();
  if (held && held->borrowed && held->handle == handle) {
    held->borrowed = false;
    // The request has used the connection opened ahead or opened its own;
    // one not used is closed.
    held->ahead.reset();
    if (attached) held->lease = std::move(lease);  // the share the handle is attached to now
    return;
  }
  curl_easy_cleanup(handle);
}

}  // namespace chunkup
