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

#include "service/reply.h"
#include "service/request_rules.h"

namespace chunkup::service {

namespace {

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

Service::Service(Options options, Store& store)
    : m_options(std::move(options)), m_store(store), m_server(std::make_unique<http::Router>()) {
  m_tls = !m_options.tlsCert.empty() || !m_options.tlsKey.empty();
  Routes();
  http::FrontOptions front;
  front.tlsCertFile = m_options.tlsCert;
  front.tlsKeyFile = m_options.tlsKey;
  front.headTimeoutMs = m_options.headTimeoutMs;
  front.keepAliveMs = int64_t(kKeepAliveSeconds) * 1000;
  front.maxConnectionsPerAddress = m_options.maxConnectionsPerAddress;
  front.maxConnections = m_options.maxConnections;
  front.bodyMemory = m_options.bodyMemory;
  front.minBodyRate = m_options.minBodyRate;
  front.handlerThreads = kWorkerThreads;
  http::FrontHooks hooks;
  hooks.limited = [this](const std::string& peer) {
    if (!IsLoopbackAddress(peer)) return true;
    std::lock_guard<std::mutex> lock(m_lock);
    return m_knobs.limitLoopback;
  };
  hooks.screen = [this](const httplib::Request& req) { return HostProblem(req, m_hostNames); };
  hooks.finish = [this](const httplib::Request&, httplib::Response& res) {
    // Replies forced by a knob go out exactly as chosen, empty bodies included.
    if (res.status >= 400 && res.body.empty() && !res.content_provider_ && !res.has_header("X-Chunkup-Knob"))
      res.set_content(ErrorJson(StatusText(res.status)), kJson);
    // Clients must cope with a server that keeps no connection open.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_knobs.closeConnections) res.set_header("Connection", "close");
  };
  hooks.log = [this](const httplib::Request& req, const httplib::Response& res) {
    if (m_options.quiet) return;
    std::string line = Timestamp() + " " + req.remote_addr + ":" + std::to_string(req.remote_port) + " \"" +
                       req.method + " " + EscapeForLog(req.target) + "\" " + std::to_string(res.status) + " " +
                       std::to_string(res.body.size()) + "\n";
    std::lock_guard<std::mutex> lock(m_logLock);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  };
  hooks.accepted = &m_connections;
  hooks.open = &m_connectionsOpen;
  m_front = std::make_unique<http::Front>(*m_server, std::move(front), std::move(hooks));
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
  if (m_front->Valid()) return true;
  *error = "cannot serve HTTPS with the certificate " + m_options.tlsCert + " and the key " + m_options.tlsKey +
           " (both must be PEM files, and the key must belong to the certificate)";
  return false;
}

bool Service::Bind(std::string* error) {
  m_listenFd = http::Listen(m_options.listenHost, m_options.listenPort, kListenBacklog, &m_port);
  if (m_listenFd < 0) {
    *error = "cannot listen on " + m_options.listenHost + ":" + std::to_string(m_options.listenPort) + ": " +
             BindProblem(m_options.listenHost, m_options.listenPort);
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
  const int fd = m_listenFd.load();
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
  std::string error;
  const bool ok = m_front->Run(m_listenFd, &error);
  m_listenFd = -1;
  if (!ok) LogEvent(error);
  return ok;
}

void Service::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    m_stopping = true;
  }
  m_stopCv.notify_all();
  m_front->Stop();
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

Service::Receive Service::ReceiveBody(const httplib::Request&, const httplib::ContentReader& reader,
                                      int64_t length, const std::function<bool(const char*, size_t)>& sink) {
  int64_t got = 0;
  bool stopped = false;
  const bool ok = reader([&](const char* data, size_t size) {
    got += int64_t(size);
    if (!sink(data, size)) stopped = true;
    return !stopped;
  });
  if (stopped) return Receive::kStopped;
  return ok && got == length ? Receive::kOk : Receive::kBroken;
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

bool Service::RequireControlRequest(const httplib::Request& req, httplib::Response& res) {
  if (!RequireLoopback(req, res)) return false;
  if (req.has_header(kControlHeader)) return true;
  SetError(res, 403, std::string("control requests carry the header \"") + kControlHeader + ": 1\"");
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
  // How each body route takes its body; every other body route takes up to
  // 64 KiB, and a route without one takes none.
  auto& s = *m_server;
  s.Body("POST", "/anonymous/prepare_put", kMaxJsonBody, http::BodyKind::kDocument);
  s.Body("POST", "/anonymous/commit_put", kMaxJsonBody, http::BodyKind::kDocument);
  // A wrong-length chunk up to kMaxDrainBody is read and answered with 400.
  s.Body("PUT", R"(/chunks/([^/]*))", size_t(kMaxDrainBody), http::BodyKind::kStreamed);
  // The upload stays active from a chunk's head on, while its body waits
  // for a handler.
  s.SetHold("PUT", R"(/chunks/([^/]*))", [this](const httplib::Request& req) -> std::shared_ptr<void> {
    const std::string id = req.get_param_value("upload");
    m_store.BeginPut(id);
    return std::shared_ptr<void>(nullptr, [this, id](void*) { m_store.EndPut(id); });
  });
  s.Body("PUT", "/_sink", std::max(kMaxJsonBody, m_options.maxBody), http::BodyKind::kStreamed);
}

}  // namespace chunkup::service
