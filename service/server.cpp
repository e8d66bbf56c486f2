#include "service/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <cctype>
#include <limits>
#include <thread>

#include "service/http/reply.h"
#include "service/request_rules.h"
#include "service/sys/connection.h"
#include "service/sys/log.h"
#include "service/text/json_text.h"

namespace chunkup::service {

namespace {

// httplib 0.11 cuts every reply by the Range it parsed, without checking the
// ranges against the reply's length (a multi-range past the end of a body
// throws where nothing catches it, a provider past its end is asked forever).
// Only downloads answer ranges, and they read the header themselves; the
// parsed ranges are dropped before httplib can act on them. The request is
// httplib's own, not const, object.
void ForgetRanges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

std::string StatusText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "no such resource";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 416: return "range not satisfiable";
    default: return status >= 500 ? "internal error" : "request refused";
  }
}

// httplib 0.11 serves an accepted connection with a private virtual
// function and offers no hook before it: a connection that never finishes its
// request head holds a worker for as long as it sends a byte now and then.
// An explicit instantiation may name a private member (access is not checked
// there), which lets the acceptor below check each connection first and then
// hand it to the server that holds the routes.
using ProcessSocket = bool (httplib::Server::*)(socket_t);
struct ProcessSocketTag {
  friend ProcessSocket ProcessSocketMember(ProcessSocketTag);
};
template <ProcessSocket Member>
struct ProcessSocketAccess {
  friend ProcessSocket ProcessSocketMember(ProcessSocketTag) { return Member; }
};
template struct ProcessSocketAccess<&httplib::Server::process_and_close_socket>;

// The server that holds the routes and serves connections it is handed; it
// never listens itself. Its keep-alive loop runs while it believes it has a
// listening socket, so it is given the acceptor's.
template <class Base>
class RouteServer : public Base {
 public:
  using Base::Base;
  void SetListenSocket(socket_t sock) { this->svr_sock_ = sock; }
  // Serves one connection to its end and closes it (TLS first with SSLServer).
  void Serve(socket_t sock) { (static_cast<httplib::Server*>(this)->*ProcessSocketMember(ProcessSocketTag{}))(sock); }
};

// Binds, listens and accepts, with its listening socket in reach so the
// listen backlog (5 inside httplib 0.11) can be raised after the bind; every
// accepted connection goes to serve.
class Acceptor : public httplib::Server {
 public:
  explicit Acceptor(std::function<void(socket_t)> serve) : m_serve(std::move(serve)) {}
  int ListenSocket() const { return int(svr_sock_); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    m_serve(sock);
    return true;
  }
  std::function<void(socket_t)> m_serve;
};

enum class HeadWait { kWhole, kNotHttp, kGone };

// Waits until the connection holds a whole request head (or more bytes than
// a head may have: httplib judges those), without taking any of it. kNotHttp:
// the first byte cannot open a request line, whose method is in capitals (a
// TLS hello sent to this plain port). kGone: the peer closed, or the head was
// not complete by the deadline.
HeadWait WaitForHead(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  thread_local std::vector<char> buffer(16384);
  ssize_t seen = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return HeadWait::kGone;
    pollfd p {fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return HeadWait::kGone;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return HeadWait::kGone;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return HeadWait::kGone;
    }
    if (buffer[0] < 'A' || buffer[0] > 'Z') return HeadWait::kNotHttp;
    if (size_t(n) == buffer.size() || ::memmem(buffer.data(), size_t(n), "\r\n\r\n", 4)) return HeadWait::kWhole;
    // Readable but nothing new since the last look: poll would not wait.
    if (n == seen) std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
    seen = n;
  }
}

// Sends a whole reply of our own and closes. Closing with the request unread
// would reset the connection and lose the answer: what the client sends is
// dropped for a moment first.
void AnswerAndClose(int fd, std::string_view reply) {
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char drop[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (pollfd p {fd, POLLIN, 0}; std::chrono::steady_clock::now() < until && ::poll(&p, 1, 100) > 0;)
    if (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) <= 0) break;
  ::close(fd);
}

// The peer's address as text ("" when unknown).
std::string PeerAddress(int fd) {
  sockaddr_storage addr {};
  socklen_t size = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  return text;
}

// httplib hands every accepted connection to its task queue once: counting
// there counts TCP connections.
class CountingQueue : public httplib::TaskQueue {
 public:
  CountingQueue(size_t threads, std::atomic<int64_t>& accepted, std::atomic<int64_t>& open)
      : m_pool(threads), m_accepted(accepted), m_open(open) {}
  void enqueue(std::function<void()> fn) override {
    ++m_accepted;
    ++m_open;
    m_pool.enqueue([this, fn = std::move(fn)] {
      fn();
      --m_open;
    });
  }
  void shutdown() override { m_pool.shutdown(); }

 private:
  httplib::ThreadPool m_pool;
  std::atomic<int64_t>& m_accepted;
  std::atomic<int64_t>& m_open;
};

// Why host:port cannot be bound, found by trying it the way the server does.
std::string BindProblem(const std::string& host, int port) {
  addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
  std::string problem = "no address to listen on";
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      problem = std::strerror(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int err = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    ::close(fd);
    if (err == EADDRINUSE) {
      problem = "the port is in use (is another chunkup-service running there?)";
      break;
    }
    if (err) problem = std::strerror(err);
  }
  ::freeaddrinfo(found);
  return problem;
}

}  // namespace

Service::Service(Options options, store::Stores& stores)
    : m_options(std::move(options)),
      m_stores(stores),
      m_headWatcher(std::make_unique<HeadWatcher>(std::chrono::milliseconds(m_options.headTimeoutMs))) {
  if (!m_options.tlsCert.empty() || !m_options.tlsKey.empty()) {
    auto server = std::make_unique<RouteServer<httplib::SSLServer>>(m_options.tlsCert.c_str(), m_options.tlsKey.c_str());
    m_serve = [s = server.get()](socket_t sock) { s->Serve(sock); };
    m_setListenSocket = [s = server.get()](socket_t sock) { s->SetListenSocket(sock); };
    m_server = std::move(server);
    m_tls = true;
  } else {
    auto server = std::make_unique<RouteServer<httplib::Server>>();
    m_serve = [s = server.get()](socket_t sock) { s->Serve(sock); };
    m_setListenSocket = [s = server.get()](socket_t sock) { s->SetListenSocket(sock); };
    m_server = std::move(server);
  }
  auto acceptor = std::make_unique<Acceptor>([this](socket_t sock) { ServeConnection(sock); });
  m_listenSocket = [a = acceptor.get()] { return a->ListenSocket(); };
  m_acceptor = std::move(acceptor);
  // Several uploads, each on its own kept-alive connection, plus page polls
  // and up to 100 clients at once: a worker for each.
  m_acceptor->new_task_queue = [this] { return new CountingQueue(kWorkerThreads, m_connections, m_connectionsOpen); };
  // httplib sets SO_REUSEPORT, which lets a second service bind the same port
  // and take half of its connections. SO_REUSEADDR alone refuses that and
  // still binds over connections left in TIME-WAIT.
  m_acceptor->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The acceptor puts these on every accepted socket; the route server uses
  // them while it serves.
  for (httplib::Server* s : {static_cast<httplib::Server*>(m_acceptor.get()), m_server.get()}) {
    s->set_read_timeout(30);
    s->set_write_timeout(30);
    s->set_tcp_nodelay(true);
  }
  m_server->set_keep_alive_max_count(kKeepAliveMaxCount);
  m_server->set_keep_alive_timeout(kKeepAliveSeconds);
  Routes();
}

Service::~Service() {
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    m_stopping = true;
  }
  m_stopCv.notify_all();
  if (m_collector.joinable()) m_collector.join();
}

bool Service::Valid(std::string* error) const {
  if (m_server->is_valid()) return true;
  *error = "cannot serve HTTPS with the certificate " + m_options.tlsCert + " and the key " + m_options.tlsKey +
           " (both must be PEM files, and the key must belong to the certificate)";
  return false;
}

bool Service::Bind(std::string* error) {
  if (m_options.listenPort == 0)
    m_port = m_acceptor->bind_to_any_port(m_options.listenHost);
  else
    m_port = m_acceptor->bind_to_port(m_options.listenHost, m_options.listenPort) ? m_options.listenPort : -1;
  if (m_port <= 0) {
    *error = "cannot listen on " + m_options.listenHost + ":" + std::to_string(m_options.listenPort) + ": " +
             BindProblem(m_options.listenHost, m_options.listenPort);
    return false;
  }
  m_setListenSocket(socket_t(m_listenSocket()));
  // On Linux a second listen() on a listening socket sets its backlog.
  if (::listen(m_listenSocket(), kListenBacklog) != 0) {
    *error = std::string("cannot raise the listen backlog: ") + std::strerror(errno);
    return false;
  }
  m_publicUrl = m_options.publicUrl.empty() ? ListenUrl() : m_options.publicUrl;
  while (!m_publicUrl.empty() && m_publicUrl.back() == '/') m_publicUrl.pop_back();
  // The names requests may give in Host: the listen host and the public URL's.
  m_hostNames.clear();
  for (const std::string& hostPort :
       {m_options.listenHost, m_publicUrl.substr(m_publicUrl.find("://") + 3)}) {
    std::string authority = hostPort.substr(0, hostPort.find('/'));
    authority = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    if (auto name = HostNameOf(authority)) m_hostNames.push_back(*name);
  }
  return true;
}

int Service::ListenBacklog() const {
  // For a listening socket TCP_INFO gives the backlog in tcpi_sacked.
  tcp_info info {};
  socklen_t size = sizeof info;
  const int fd = m_listenSocket();
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  return int(info.tcpi_sacked);
}

std::string Service::ListenUrl() const {
  std::string host = m_options.listenHost;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(m_tls ? "https://" : "http://") + host + ":" + std::to_string(m_port);
}

bool Service::Run() {
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    if (m_stopping) return true;  // a signal came first
  }
  return m_acceptor->listen_after_bind();
}

void Service::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    m_stopping = true;
  }
  m_stopCv.notify_all();
  if (m_testControls) m_testControls->Stop();
  // Once stopped, the listening socket is gone; a second stop has nothing to do.
  if (m_acceptor->is_running() && m_listenSocket() >= 0) {
    // Kept-alive connections end after their current request.
    m_setListenSocket(INVALID_SOCKET);
    m_acceptor->stop();
  }
}

CollectResult Service::Collect() {
  CollectResult r;
  {
    std::lock_guard<std::mutex> one(m_collectLock);
    r = service::Collect(*m_stores.metadata, *m_stores.chunks, *m_stores.lease, m_options.uploadTtlSeconds * 1000);
  }
  if (m_testControls) m_testControls->OnCollect();
  if (!m_options.quiet && (r.uploadsExpired || r.chunksRemoved)) {
    std::string line = Timestamp() + " collected " + std::to_string(r.uploadsExpired) + " stale uploads, " +
                       std::to_string(r.chunksRemoved) + " chunks (" + std::to_string(r.bytesRemoved) + " bytes)\n";
    std::lock_guard<std::mutex> lock(m_logLock);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  return r;
}

void Service::StartCollector() {
  if (m_options.gcIntervalSeconds <= 0 || m_collector.joinable()) return;
  m_collector = std::thread([this] {
    std::unique_lock<std::mutex> lock(m_stopLock);
    while (!m_stopCv.wait_for(lock, std::chrono::seconds(m_options.gcIntervalSeconds), [this] { return m_stopping; })) {
      lock.unlock();
      Collect();
      lock.lock();
    }
  });
}

Receive Service::ReceiveBody(const httplib::Request& req, const httplib::ContentReader& reader,
                             int64_t length, const std::function<bool(const char*, size_t)>& sink) {
  // The socket is found before httplib's reader starts: once stopped, that
  // reader cannot go on.
  int fd = -1;
  if (!m_tls && req.ssl == nullptr && length > int64_t(kReceivePiece) / 4)
    fd = FindConnectionSocket(req.remote_addr, req.remote_port, req.local_port);
  int64_t got = 0;
  bool stopped = false, handOff = false;
  bool ok = reader([&](const char* data, size_t size) {
    got += int64_t(size);
    if (!sink(data, size)) {
      stopped = true;
      return false;
    }
    if (fd >= 0 && got < length) {
      handOff = true;
      return false;
    }
    return true;
  });
  if (stopped) return Receive::kStopped;
  if (!handOff) return ok && got == length ? Receive::kOk : Receive::kBroken;
  // httplib 0.11 reads a body in requests of 4 KiB: the first one is served
  // whole from what its stream had buffered beyond the head (or read straight
  // from the socket), so once the first piece is out, no byte of the body is
  // left in httplib's buffer and the rest is on the socket, where it is read
  // here in large pieces. The connection goes on after the body as before.
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kReceivePiece]);
  while (got < length) {
    const size_t want = size_t(std::min<int64_t>(int64_t(kReceivePiece), length - got));
    size_t fill = 0;
    while (fill < want) {
      pollfd p {fd, POLLIN, 0};
      int r = ::poll(&p, 1, 30000);  // the server's read time-out
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Receive::kBroken;
      ssize_t n = ::recv(fd, buffer.get() + fill, want - fill, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return Receive::kBroken;
      fill += size_t(n);
    }
    got += int64_t(fill);
    if (!sink(buffer.get(), fill)) return Receive::kStopped;
  }
  return Receive::kOk;
}

void Service::ServeConnection(socket_t sock) {
  const std::string peer = PeerAddress(int(sock));
  const bool limited = !IsLoopbackAddress(peer) || m_hooks->LimitLoopback();
  if (limited) {
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(m_addressLock);
      int& held = m_connectionsByAddress[peer];
      busy = held >= m_options.maxConnectionsPerAddress;
      if (!busy) {
        ++held;
      } else if (held == 0) {
        m_connectionsByAddress.erase(peer);
      }
    }
    if (busy) {
      AnswerAndClose(int(sock),
                     "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 50\r\n"
                     "Retry-After: 5\r\nConnection: close\r\n\r\n{\"error\":\"too many connections from this address\"}");
      return;
    }
  }
  // The first request head must be whole in time (TLS hides it until the
  // handshake: there httplib's per-read time-out is the limit). Bytes that
  // are no HTTP at all are answered at once, so a client that spoke TLS to
  // this plain port learns what it reached instead of waiting out the deadline.
  const HeadWait head =
      m_tls ? HeadWait::kWhole : WaitForHead(int(sock), std::chrono::milliseconds(m_options.headTimeoutMs));
  if (head == HeadWait::kWhole) {
    // Every later head on the connection, and the first behind TLS, has a
    // deadline too.
    HeadWatcher::Scope watched(*m_headWatcher, int(sock));
    m_serve(sock);
  } else if (head == HeadWait::kNotHttp) {
    AnswerAndClose(int(sock),
                   "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 34\r\n"
                   "Connection: close\r\n\r\n{\"error\":\"this port speaks HTTP\"}\n");
  } else {
    ::shutdown(int(sock), SHUT_RDWR);
    ::close(int(sock));
  }
  if (limited) {
    std::lock_guard<std::mutex> lock(m_addressLock);
    auto it = m_connectionsByAddress.find(peer);
    if (it != m_connectionsByAddress.end() && --it->second <= 0) m_connectionsByAddress.erase(it);
  }
}

Json::Value Service::ServerStats() const {
  Json::Value v(Json::objectValue);
  v["connections"] = Json::Int64(m_connections.load());
  v["connections_open"] = Json::Int64(m_connectionsOpen.load());
  v["listen_backlog"] = ListenBacklog();
  return v;
}

void Service::Routes() {
  if (m_options.testControls) {
    m_testControls = std::make_unique<TestControls>(TestControls::Server{
        [this] { return ServerStats(); }, [this] { m_connections = 0; }, [this] { return Collect(); }});
    m_hooks = m_testControls.get();
  }
  store::ClientLimits client;
  client.uploadKeys = m_options.maxUploadKeysPerAddress;
  client.filesPerDay = m_options.maxFilesPerAddress;
  m_context.reset(new RouteContext{*m_stores.metadata, *m_stores.chunks, *m_stores.lease,
                                   RouteLimits{client, m_options.maxBody}, m_options.adminToken, m_publicUrl, *m_hooks,
                                   [this](const httplib::Request& req, const httplib::ContentReader& reader,
                                          int64_t length, const std::function<bool(const char*, size_t)>& sink) {
                                     return ReceiveBody(req, reader, length, sink);
                                   }});
  if (m_testControls) m_testControls->Attach(*m_context);
  m_routes = std::make_unique<RouteAreas>(*m_context);
  RegisterRoutes(*m_server, *m_routes, m_testControls.get());
  auto& s = *m_server;

  s.set_payload_max_length(std::max(kMaxJsonBody, m_options.maxBody));
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    ForgetRanges(req);
    // Replies forced by a knob go out exactly as chosen, empty bodies included.
    if (!res.body.empty() || res.has_header("X-Chunkup-Knob")) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(ErrorJson(StatusText(res.status)), kJson);
    return httplib::Server::HandlerResponse::Handled;
  }));
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = std::string("internal error: ") + e.what();
    } catch (...) {
    }
    SetError(res, 500, what);
  });
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    HeadWatcher::HeadArrived();
    ForgetRanges(req);
    std::optional<Refusal> refusal = FramingProblem(req);
    if (!refusal) refusal = HostProblem(req, m_hostNames);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    SetError(res, refusal->status, refusal->message);
    // The body, if any, is left unread: nothing after it can be trusted.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Clients must cope with a server that keeps no connection open.
  s.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    if (m_hooks->CloseEveryConnection()) res.set_header("Connection", "close");
  });
  // httplib logs each reply once it has been written: the next head is
  // awaited from then, for the keep-alive idle time plus the head limit.
  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    HeadWatcher::ReplySent(std::chrono::seconds(kKeepAliveSeconds));
    if (m_options.quiet) return;
    std::string line = Timestamp() + " " + req.remote_addr + ":" + std::to_string(req.remote_port) + " \"" +
                       req.method + " " + EscapeForLog(req.target) + "\" " + std::to_string(res.status) + " " +
                       std::to_string(res.body.size()) + "\n";
    std::lock_guard<std::mutex> lock(m_logLock);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  });
}

}  // namespace chunkup::service
