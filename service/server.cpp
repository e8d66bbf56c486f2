/*
 * Runs the HTTP service. The constructor builds the routes and their context, then the front, with
 * hooks that cap connections, screen Host headers, fill empty error bodies and log each request.
 * Bind opens the listening socket and works out the public URL and the Host names the screen
 * accepts, so it must come before Run, which hands the socket to the front and serves until Stop.
 * Collections run one at a time under m_collectLock, whether they come from the collector thread
 * or the test controls. m_stopping, set under m_stopLock by Stop or the destructor, ends the
 * collector and makes a later Run return at once.
 */
#include "service/server.h"

#include <chrono>
#include <cstdio>

#include "service/http/listen.h"
#include "service/http/reply.h"
#include "service/http/request_rules.h"
#include "service/sys/connection.h"
#include "service/sys/log.h"
#include "service/text/json_text.h"

namespace chunkup::service {

namespace {

// Words for the default error body: 503 gives "internal error", and 403 gives "request refused".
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

}  // namespace

Service::Service(Options options, store::Stores& stores)
    : m_options(std::move(options)), m_stores(stores), m_router(std::make_unique<http::Router>()) {
  // One TLS file alone marks the service as HTTPS, and ListenUrl follows that; whether the pair
  // works is left to the front, as Valid reports.
  m_tls = !m_options.tlsCert.empty() || !m_options.tlsKey.empty();
  // Routes runs before the front is made, so the router handed to the front already holds every
  // route.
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
  // Trusted proxies are never capped, since the cap would fall on all their clients at once;
  // loopback peers are capped only when the test hook asks.
  hooks.limited = [this](const std::string& peer) {
    if (m_options.trustedProxies.Trusts(peer)) return false;
    return !IsLoopbackAddress(peer) || m_hooks->LimitLoopback();
  };
  // m_hostNames is filled by Bind and read per request, so requests are only screened correctly
  // after Bind.
  hooks.screen = [this](const httplib::Request& req) { return HostProblem(req, m_hostNames); };
  hooks.finish = [this](const httplib::Request&, httplib::Response& res) {
    // Replies forced by a knob go out exactly as chosen, empty bodies included.
    if (res.status >= 400 && res.body.empty() && !res.content_provider_ && !res.has_header("X-Chunkup-Knob"))
      res.set_content(ErrorJson(StatusText(res.status)), kJson);
    // Clients must cope with a server that keeps no connection open.
    if (m_hooks->CloseEveryConnection()) res.set_header("Connection", "close");
  };
  hooks.log = [this](const httplib::Request& req, const httplib::Response& res) {
    if (m_options.quiet) return;
    const RequestClient client = ClientOfRequest(*m_context, req);
    const std::string via = client.viaProxy ? client.address + " via " : std::string();
    std::string line = Timestamp() + " " + via + req.remote_addr + ":" + std::to_string(req.remote_port) + " \"" +
                       req.method + " " + EscapeForLog(req.target) + "\" " + std::to_string(res.status) + " " +
                       std::to_string(res.body.size()) + "\n";
    std::lock_guard<std::mutex> lock(m_logLock);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  };
  // The front counts into these atomics; ServerStats reads them, and the test reset zeroes
  // m_connections only.
  hooks.accepted = &m_connections;
  hooks.open = &m_connectionsOpen;
  m_front = std::make_unique<http::Front>(*m_router, std::move(front), std::move(hooks));
}

Service::~Service() {
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    m_stopping = true;
  }
  m_stopCv.notify_all();
  // Joined before the members go away: a joinable std::thread that is destroyed without a join
  // calls std::terminate.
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
             http::BindProblem(m_options.listenHost, m_options.listenPort);
    return false;
  }
  m_publicUrl = m_options.publicUrl.empty() ? ListenUrl() : m_options.publicUrl;
  while (!m_publicUrl.empty() && m_publicUrl.back() == '/') m_publicUrl.pop_back();
  // The names requests may give in Host: the listen host and the public URL's.
  m_hostNames.clear();
  for (const std::string& hostPort :
       {m_options.listenHost, m_publicUrl.substr(m_publicUrl.find("://") + 3)}) {
    std::string authority = hostPort.substr(0, hostPort.find('/'));
    // Userinfo goes: for "user@host:8443/x", the slash cut leaves "user@host:8443", and this step
    // keeps "host:8443".
    authority = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    if (auto name = HostNameOf(authority)) m_hostNames.push_back(*name);
  }
  return true;
}

int Service::ListenBacklog() const { return http::ListenBacklog(m_listenFd.load()); }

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
  // Cleared once the front has finished with the socket, so ListenBacklog no longer reads that
  // descriptor.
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
  // Stopping the test controls ends their delays and holds, so handlers sleeping in them return.
  if (m_testControls) m_testControls->Stop();
  m_front->Stop();
}

CollectResult Service::Collect() {
  CollectResult r;
  {
    std::lock_guard<std::mutex> one(m_collectLock);
    // The time to live is given in milliseconds: the default 86400 s becomes 86,400,000.
    r = service::Collect(*m_stores.metadata, *m_stores.chunks, *m_stores.lease, m_options.uploadTtlSeconds * 1000);
  }
  // OnCollect runs after m_collectLock is released.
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
    // wait_for with a predicate returns true only once m_stopping is set, which ends the loop; a
    // timeout returns false and runs one collection. The lock is dropped during Collect so that
    // Stop and the destructor are not blocked for its length.
    while (!m_stopCv.wait_for(lock, std::chrono::seconds(m_options.gcIntervalSeconds), [this] { return m_stopping; })) {
      lock.unlock();
      Collect();
      lock.lock();
    }
  });
}

Receive Service::ReceiveBody(const httplib::Request&, const httplib::ContentReader& reader, int64_t length,
                             const std::function<bool(const char*, size_t)>& sink) {
  int64_t got = 0;
  bool stopped = false;
  const bool ok = reader([&](const char* data, size_t size) {
    got += int64_t(size);
    if (!sink(data, size)) stopped = true;
    return !stopped;
  });
  if (stopped) return Receive::kStopped;
  // A reader that reports success but delivers 60 bytes of a 100-byte length still gives kBroken.
  return ok && got == length ? Receive::kOk : Receive::kBroken;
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
    // m_hooks must point at the test controls before the context is built, because the context
    // holds *m_hooks.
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
                                   },
                                   m_options.trustedProxies});
  // Attach can only come now, once the context exists.
  if (m_testControls) m_testControls->Attach(*m_context);
  m_routes = std::make_unique<RouteAreas>(*m_context);
  RegisterRoutes(*m_router, *m_routes, m_testControls.get());
}

}  // namespace chunkup::service
