// The front's connections: accepting them (within the per-address and total
// shares), holding each until its first byte shows it speaks HTTP, handing it
// to libmicrohttpd, and cutting off any that misses its deadline there.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "service/http/front_impl.h"
#include "service/http/listen.h"

namespace chunkup::service::http {

namespace {

// How long a refused connection's request is read and dropped, so that the
// refusal arrives instead of a reset.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
// Gate's epoll timeout, so deadlines and Watch are checked at least this often even when no event
// arrives.
constexpr auto kWatchEvery = std::chrono::milliseconds(100);

// Whole raw HTTP replies. They are written straight to sockets that libmicrohttpd never sees.
const char kTooManyFromAddress[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 50\r\n"
    "Retry-After: 5\r\nConnection: close\r\n\r\n{\"error\":\"too many connections from this address\"}";
const char kTooMany[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 38\r\n"
    "Retry-After: 5\r\nConnection: close\r\n\r\n{\"error\":\"too many connections now\"}\n";
const char kNotHttp[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 34\r\n"
    "Connection: close\r\n\r\n{\"error\":\"this port speaks HTTP\"}\n";

// Gives the numeric IPv4 or IPv6 text. Any other family gives an empty string, and all such peers
// then share one per-address entry.
std::string AddressText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  return text;
}

}  // namespace

// Undoes one connection's counting. The open gauge always goes down; the address count goes down
// only for limited peers. The address entry is erased at zero, so perAddress holds only addresses
// that still have connections.
void Front::Impl::Uncount(const std::string& peer, bool limited) {
  if (hooks.open) --*hooks.open;
  if (!limited) return;
  auto it = perAddress.find(peer);
  if (it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
}

// libmicrohttpd calls this on its own threads. When a connection starts, its peer data comes from
// the handoff entry that Gate stored under the same fd. The head deadline counts from the accept
// time, so time spent waiting in Gate counts too. Without an entry, the peer is empty and the
// deadline counts from now.
void Front::Impl::Connection(MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
  std::lock_guard<std::mutex> lock(connLock);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* c = new Conn;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    c->fd = info ? info->connect_fd : -1;
    auto it = handoff.find(c->fd);
    Clock::time_point start = Clock::now();
    if (it != handoff.end()) {
      c->peer = it->second.peer;
      c->peerPort = PortOf(it->second.addr);
      c->limited = it->second.limited;
      start = it->second.accepted;
      handoff.erase(it);
    }
    sockaddr_storage local {};
    socklen_t size = sizeof local;
    if (::getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) c->localPort = PortOf(local);
    c->deadline = start + std::chrono::milliseconds(options.headTimeoutMs);
    conns[connection] = c;
    *socketContext = c;
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* c = static_cast<Conn*>(*socketContext);
    conns.erase(connection);
    if (!c) return;
    Uncount(c->peer, c->limited);
    // The descriptor is duplicated before libmicrohttpd closes its own, which keeps the socket
    // open for Gate to drain. This is skipped while stopping, because Gate no longer drains by
    // then.
    if (c->linger && c->fd >= 0 && !stopping) {
      const int copy = ::fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) lingering.push_back(copy);
    }
    delete c;
    *socketContext = nullptr;
  }
}

// Runs on the thread that serves; the socket closes libmicrohttpd notices.
void Front::Impl::Watch(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(connLock);
  // The grace before the rate applies is the head timeout. With 16 KiB/s and a 10 s grace, a body
  // 13 s old must have received 48 KiB past bodyBase, or it is cut.
  const auto grace = std::chrono::milliseconds(options.headTimeoutMs);
  for (auto& [connection, c] : conns) {
    // A connection already cut is skipped, so its socket is shut down only once.
    if (c->cut || c->fd < 0) continue;
    bool cut = false;
    if (c->phase == Conn::kHead) {
      cut = now > c->deadline;
    } else if (c->phase == Conn::kBody) {
      const auto elapsed = now - c->bodyStart;
      if (elapsed > grace) {
        const double seconds = std::chrono::duration<double>(elapsed - grace).count();
        cut = double(c->received - c->bodyBase) < seconds * double(options.minBodyRate);
      }
    }
    if (cut) {
      // The entry goes before libmicrohttpd closes the socket (both under
      // connLock): this number is still this connection's.
      c->cut = true;
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
}

// Prefers a socket still in Gate that has not sent its first byte, taking the oldest accepted one.
// Only when there is none does it end the head-phase connection in libmicrohttpd with the earliest
// deadline. Draining entries are skipped because they no longer count.
bool Front::Impl::EvictIdle(std::unordered_map<int, Pending>& waiting, Clock::time_point now) {
  int oldest = -1;
  for (auto& [fd, p] : waiting)
    if (!p.draining && (oldest < 0 || p.accepted < waiting[oldest].accepted)) oldest = fd;
  if (oldest >= 0) {
    // Closed with the next round of deadlines; it no longer counts.
    Pending& p = waiting[oldest];
    Uncount(p.peer, p.limited);
    p.draining = true;
    // The next expiry pass closes it, uncounted because it is draining, so it is not uncounted
    // twice.
    p.deadline = now;
    ::shutdown(oldest, SHUT_RDWR);
    return true;
  }
  Conn* idle = nullptr;
  for (auto& [connection, c] : conns)
    if (!c->cut && c->phase == Conn::kHead && (!idle || c->deadline < idle->deadline)) idle = c;
  if (!idle) return false;
  // Marked cut so that Watch and later evictions pass it over. Its counts are undone when
  // libmicrohttpd reports the close.
  idle->cut = true;
  ::shutdown(idle->fd, SHUT_RDWR);
  return true;
}

void Front::Impl::Gate(int listenFd) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
  ev.data.fd = stopFd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, stopFd, &ev);
  std::unordered_map<int, Pending> waiting;
  // counted tells whether the socket still holds its shares. Draining entries were uncounted
  // already, or were never counted.
  auto close = [&](int fd, bool counted) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    if (counted) {
      std::lock_guard<std::mutex> lock(connLock);
      Uncount(it->second.peer, it->second.limited);
    }
    waiting.erase(it);
  };
  // Answers with a reply of our own, then drops what the client sends for a
  // moment before closing.
  auto refuse = [&](int fd, const char* reply, size_t size) {
    (void)::send(fd, reply, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    // The entry stays in waiting as draining. Later reads discard what the client sends, and the
    // expiry pass closes it once kDrainTime has passed.
    Pending& p = waiting[fd];
    p.draining = true;
    p.deadline = Clock::now() + kDrainTime;
  };
  auto lastWatch = Clock::now();
  while (!stopping) {
    epoll_event events[64];
    const int n = ::epoll_wait(ep, events, 64, int(kWatchEvery.count()));
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stopFd) continue;
      if (fd == listenFd) {
        // Takes up to 256 accepts per wakeup; the listener is level-triggered, so the rest come on
        // the next wait.
        for (int accepted = 0; accepted < 256; ++accepted) {
          Pending p;
          p.addrLength = sizeof p.addr;
          const int s = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&p.addr), &p.addrLength,
                                  SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (s < 0) break;
          int yes = 1;
          ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
          ev.events = EPOLLIN;
          ev.data.fd = s;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
          if (hooks.accepted) ++*hooks.accepted;
          p.peer = AddressText(p.addr);
          p.limited = hooks.limited && hooks.limited(p.peer);
          p.accepted = now;
          p.deadline = now + std::chrono::milliseconds(options.headTimeoutMs);
          // full: the total is at its limit and no idle connection could be evicted. busy: this
          // address has used its share.
          bool full = false, busy = false;
          {
            std::lock_guard<std::mutex> lock(connLock);
            const int64_t open = hooks.open ? hooks.open->load() : 0;
            // At the limit, the connection that has waited longest for its
            // head makes room: idle ones cannot keep others out.
            full = open >= options.maxConnections && !EvictIdle(waiting, now);
            if (!full && p.limited) {
              int& held = perAddress[p.peer];
              busy = held >= options.maxConnectionsPerAddress;
              if (!busy) ++held;
              else if (held == 0) perAddress.erase(p.peer);
            }
            // Refused connections are never counted, and they are later closed with counted false.
            if (!full && !busy && hooks.open) ++*hooks.open;
          }
          // Every accepted socket goes into waiting, refused ones included; refuse then marks the
          // entry as draining.
          waiting[s] = p;
          if (full) refuse(s, kTooMany, sizeof kTooMany - 1);
          else if (busy) refuse(s, kTooManyFromAddress, sizeof kTooManyFromAddress - 1);
        }
        continue;
      }
      auto it = waiting.find(fd);
      if (it == waiting.end()) continue;
      Pending& p = it->second;
      char first = 0;
      if (p.draining) {
        char drop[4096];
        // Reads while draining are discarded; end of stream or an error closes the socket.
        if (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) <= 0) close(fd, false);
        continue;
      }
      // Peeks so that the first byte stays in the socket for libmicrohttpd to read.
      const ssize_t got = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
      // A wakeup with nothing to read leaves the entry waiting.
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // The client closed or failed before sending a byte, so it gives back its shares.
      if (got <= 0) {
        close(fd, true);
        continue;
      }
      // A request line opens with a method in capitals; anything else (a
      // TLS hello sent to this plain port, say) is answered at once.
      if (!Tls() && (first < 'A' || first > 'Z')) {
        {
          std::lock_guard<std::mutex> lock(connLock);
          // Uncounted now because refuse makes the entry draining, and draining entries are closed
          // without uncounting.
          Uncount(p.peer, p.limited);
        }
        refuse(fd, kNotHttp, sizeof kNotHttp - 1);
        continue;
      }
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      // Copied before the erase, because p refers into the map.
      const Pending handed = p;
      waiting.erase(it);
      {
        std::lock_guard<std::mutex> lock(connLock);
        // Stored before MHD_add_connection, since the start notification may read it on another
        // thread during that call.
        handoff[fd] = handed;
      }
      if (MHD_add_connection(daemon, fd, reinterpret_cast<const sockaddr*>(&handed.addr), handed.addrLength) !=
          MHD_YES) {
        // libmicrohttpd has closed the socket.
        std::lock_guard<std::mutex> lock(connLock);
        // The entry is still there only if no start notification took it. The counts are then
        // undone here; otherwise the Conn's close does it.
        if (handoff.erase(fd)) Uncount(handed.peer, handed.limited);
      }
    }
    std::vector<int> adopted;
    {
      std::lock_guard<std::mutex> lock(connLock);
      // Takes the whole list in one step under the lock.
      adopted.swap(lingering);
    }
    for (int fd : adopted) {
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      ::shutdown(fd, SHUT_WR);
      Pending& p = waiting[fd];
      p.draining = true;
      p.deadline = now + kDrainTime;
    }
    // Connections that sent nothing in time, and refusals drained long enough.
    std::vector<std::pair<int, bool>> expired;
    for (auto& [fd, p] : waiting)
      if (now > p.deadline) expired.emplace_back(fd, !p.draining);
    for (auto& [fd, counted] : expired) close(fd, counted);
    // Watch runs at most once per kWatchEvery, even when events come often.
    if (now - lastWatch >= kWatchEvery) {
      Watch(now);
      lastWatch = now;
    }
  }
  // On stop, the remaining sockets are closed without uncounting.
  for (auto& [fd, p] : waiting) ::close(fd);
  ::close(ep);
}

}  // namespace chunkup::service::http
