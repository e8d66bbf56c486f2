#include "service/server.h"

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

#include "service/reply.h"

namespace chunkup::service {

namespace {

// httplib 0.11 cuts every reply by the Range it parsed, without checking the
// ranges against the reply's length (a multi-range past the end of a body
// throws where nothing catches it, a provider past its end is asked forever).
// Only downloads answer ranges, and they read the header themselves; the
// parsed ranges are dropped before httplib can act on them. The request is
// httplib's own, not const, object.
void ForgetRanges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm {};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
  return buffer;
}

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

// httplib's server with its listening socket in reach, so the listen backlog
// (5 inside httplib 0.11) can be raised after the bind.
template <class Base>
class Listener : public Base {
 public:
  using Base::Base;
  int ListenSocket() const { return int(this->svr_sock_); }
};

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

Service::Service(Options options, Store& store) : m_options(std::move(options)), m_store(store) {
  if (!m_options.tlsCert.empty() || !m_options.tlsKey.empty()) {
    auto server = std::make_unique<Listener<httplib::SSLServer>>(m_options.tlsCert.c_str(), m_options.tlsKey.c_str());
    m_listenSocket = [s = server.get()] { return s->ListenSocket(); };
    m_server = std::move(server);
    m_tls = true;
  } else {
    auto server = std::make_unique<Listener<httplib::Server>>();
    m_listenSocket = [s = server.get()] { return s->ListenSocket(); };
    m_server = std::move(server);
  }
  // Several uploads, each on its own kept-alive connection, plus page polls
  // and up to 100 clients at once: a worker for each.
  m_server->new_task_queue = [this] { return new CountingQueue(kWorkerThreads, m_connections, m_connectionsOpen); };
  // httplib sets SO_REUSEPORT, which lets a second service bind the same port
  // and take half of its connections. SO_REUSEADDR alone refuses that and
  // still binds over connections left in TIME-WAIT.
  m_server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  m_server->set_keep_alive_max_count(kKeepAliveMaxCount);
  m_server->set_keep_alive_timeout(kKeepAliveSeconds);
  m_server->set_read_timeout(30);
  m_server->set_write_timeout(30);
  m_server->set_tcp_nodelay(true);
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
    m_port = m_server->bind_to_any_port(m_options.listenHost);
  else
    m_port = m_server->bind_to_port(m_options.listenHost, m_options.listenPort) ? m_options.listenPort : -1;
  if (m_port <= 0) {
    *error = "cannot listen on " + m_options.listenHost + ":" + std::to_string(m_options.listenPort) + ": " +
             BindProblem(m_options.listenHost, m_options.listenPort);
    return false;
  }
  // On Linux a second listen() on a listening socket sets its backlog.
  if (::listen(m_listenSocket(), kListenBacklog) != 0) {
    *error = std::string("cannot raise the listen backlog: ") + std::strerror(errno);
    return false;
  }
  m_publicUrl = m_options.publicUrl.empty() ? ListenUrl() : m_options.publicUrl;
  while (!m_publicUrl.empty() && m_publicUrl.back() == '/') m_publicUrl.pop_back();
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
  return m_server->listen_after_bind();
}

void Service::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    m_stopping = true;
  }
  m_stopCv.notify_all();
  // Once stopped, the listening socket is gone; a second stop has nothing to do.
  if (m_server->is_running() && m_listenSocket() >= 0) m_server->stop();
}

CollectResult Service::Collect() {
  CollectResult r = m_store.Collect(m_options.uploadTtlSeconds * 1000);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_stats.gcRuns;
  }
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

Service::Receive Service::ReceiveBody(const httplib::Request& req, const httplib::ContentReader& reader,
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

void Service::Delay() {
  int ms;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ms = m_knobs.delayMs;
  }
  if (ms <= 0) return;
  std::unique_lock<std::mutex> lock(m_stopLock);
  m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

bool Service::RequireLoopback(const httplib::Request& req, httplib::Response& res) {
  if (IsLoopbackAddress(req.remote_addr)) return true;
  SetError(res, 403, "control endpoints answer loopback clients only");
  return false;
}

bool Service::RequireAdmin(const httplib::Request& req, httplib::Response& res) {
  bool remoteAdmin;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    remoteAdmin = m_knobs.remoteAdmin;
  }
  if (IsLoopbackAddress(req.remote_addr) && !remoteAdmin) return true;
  if (m_options.adminToken.empty()) {
    SetError(res, 403, "listing and deleting files is for loopback clients (the service has no --admin-token)");
    return false;
  }
  const std::string given = req.get_header_value("Authorization");
  if (ConstantTimeEquals(given, "Bearer " + m_options.adminToken)) return true;
  res.set_header("WWW-Authenticate", "Bearer realm=\"chunkup-service\"");
  SetError(res, 401, "listing and deleting files needs \"Authorization: Bearer <admin token>\"");
  return false;
}

std::string Service::ResultUrl(const FileRecord& f) const {
  return m_publicUrl + "/f/" + f.linkId + "/" + PercentEncode(f.name);
}

void Service::Routes() {
  FileServiceRoutes();
  FileListRoutes();
  WebSiteRoutes();
  TestControlRoutes();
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
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    ForgetRanges(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Clients must cope with a server that keeps no connection open.
  s.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_knobs.closeConnections) res.set_header("Connection", "close");
  });
  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (m_options.quiet) return;
    std::string line = Timestamp() + " " + req.remote_addr + ":" + std::to_string(req.remote_port) + " \"" +
                       req.method + " " + req.target + "\" " + std::to_string(res.status) + " " +
                       std::to_string(res.body.size()) + "\n";
    std::lock_guard<std::mutex> lock(m_logLock);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  });
}

}  // namespace chunkup::service
