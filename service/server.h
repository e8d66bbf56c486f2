// The HTTP side of the service: listening, connections and bodies; the
// routes themselves live in routes/, each area over a small context.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/json.h>

#include "service/core/collection.h"
#include "service/http/front.h"
#include "service/http/router.h"
#include "service/routes/answers.h"
#include "service/routes/context.h"
#include "service/routes/route_table.h"
#include "service/routes/test_controls.h"
#include "service/store/stores.h"

namespace chunkup::service {

struct Options {
  std::string listenHost = "127.0.0.1";
  int listenPort = 8642;
  std::string dataDir;
  std::string publicUrl;  // empty: http://<bound address>
  bool quiet = false;     // no request log
  // Largest body any request may carry. Above the 8 MiB default only for
  // benchmarks that PUT whole files to /_sink: every route then accepts
  // bodies this large.
  size_t maxBody = 0;     // 0: kMaxJsonBody
  // HTTPS: both or neither (PEM files; the certificate file may hold the chain).
  std::string tlsCert, tlsKey;
  // Lets non-loopback clients list and delete files ("Authorization: Bearer TOKEN").
  std::string adminToken;
  // Balancers whose X-Forwarded-For names the client (see ClientBehind).
  // Their connections are not capped per address: the cap would fall on all
  // their clients at once.
  TrustedProxies trustedProxies;
  int64_t gcIntervalSeconds = 3600;  // how often unreferenced chunks are collected
  int64_t uploadTtlSeconds = 86400;  // an upload untouched this long is forgotten
  // A request head must be whole this soon: the first from the connection's
  // start, a later one from the previous reply plus the keep-alive idle time.
  int64_t headTimeoutMs = 10000;
  // Connections one client address may hold at once (loopback clients are
  // not counted).
  int maxConnectionsPerAddress = 32;
  // Connections all clients together may hold (also held below the
  // descriptor limit).
  int maxConnections = 1000;
  // Memory all request bodies being received together may take.
  size_t bodyMemory = size_t(256) << 20;
  // A body must arrive at this many bytes per second on average, once
  // headTimeoutMs has passed.
  size_t minBodyRate = size_t(16) << 10;
  // Chunk keys one client (see ClientOf) may have in uploads not yet
  // committed: four 1 TiB files, or one started over three times.
  int64_t maxUploadKeysPerAddress = int64_t(1) << 20;
  // File records one client may make in 24 hours (prepares of held files
  // and commits).
  int64_t maxFilesPerAddress = 100000;
  // Serves /_control/* and /_sink (tests and benchmarks only).
  bool testControls = false;
};

// The listen backlog asked of the kernel (which caps it at net.core.somaxconn).
inline constexpr int kListenBacklog = 1024;
// Threads that run handlers, each for a request whose head and body are
// whole (idle and slow connections hold none).
inline constexpr size_t kWorkerThreads = 64;
inline constexpr time_t kKeepAliveSeconds = 5;

class Service {
 public:
  Service(Options options, store::Stores& stores);
  ~Service();
  // False with a message when the TLS certificate or key cannot be used.
  bool Valid(std::string* error) const;
  // Binds the listening socket; false with a message on failure.
  bool Bind(std::string* error);
  // One collection now (uploads past their time, unreferenced chunks).
  CollectResult Collect();
  // Collects every gcIntervalSeconds until Stop.
  void StartCollector();
  int Port() const { return m_port; }
  const std::string& PublicUrl() const { return m_publicUrl; }
  std::string ListenUrl() const;
  // Serves until Stop; returns false when the server could not run.
  bool Run();
  void Stop();

 private:
  // Makes the routes' context and hooks, and registers every route (routes/route_table.cpp).
  void Routes();
  // Hands a body of a known length to sink. kStopped: sink said no.
  Receive ReceiveBody(const httplib::Request& req, const httplib::ContentReader& reader, int64_t length,
                      const std::function<bool(const char*, size_t)>& sink);
  int ListenBacklog() const;
  Json::Value ServerStats() const;

  Options m_options;
  store::Stores& m_stores;
  std::unique_ptr<http::Router> m_router;  // the routes
  std::unique_ptr<http::Front> m_front;    // serves them
  bool m_tls = false;
  std::atomic<int> m_listenFd{-1};  // bound, until Run hands it to the front
  int m_port = 0;
  std::atomic<int64_t> m_connections{0};      // accepted since the last reset
  std::atomic<int64_t> m_connectionsOpen{0};  // being served now
  std::thread m_collector;
  std::mutex m_collectLock;  // one collection at a time
  std::string m_publicUrl;
  std::vector<std::string> m_hostNames;  // besides addresses and localhost

  // The routes' hooks: the test controls with --test-controls, else none.
  NoHooks m_noHooks;
  std::unique_ptr<TestControls> m_testControls;
  Hooks* m_hooks = &m_noHooks;
  std::unique_ptr<RouteContext> m_context;
  std::unique_ptr<RouteAreas> m_routes;

  std::mutex m_stopLock;
  std::condition_variable m_stopCv;
  bool m_stopping = false;
  std::mutex m_logLock;
};

}  // namespace chunkup::service
