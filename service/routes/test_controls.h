// The test controls: fault knobs and counters as a Hooks implementation, and
// their routes (/_control/*, /_sink). Served only with --test-controls.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include <httplib.h>
#include <json/json.h>

#include "service/core/collection.h"
#include "service/routes/context.h"
#include "service/routes/hooks.h"

namespace chunkup::service {

class TestControls final : public Hooks {
 public:
  struct Server {
    std::function<Json::Value()> stats;     // what the server counts (connections, backlog)
    std::function<void()> resetStats;
    std::function<CollectResult()> collect;
  };
  explicit TestControls(Server server) : m_server(std::move(server)) {}
  // Set once the context exists (it holds these hooks).
  void Attach(RouteContext& ctx) { m_ctx = &ctx; }
  // Ends every delay now and from now on.
  void Stop();

  std::optional<Forced> OnExchange(Exchange which, const std::string& body) override;
  PutFault OnPut(const std::string& key, std::optional<int64_t> index) override;
  void OnPutEnd() override;
  void OnPutStored() override;
  std::optional<int> OnReport() override;
  void Delay() override;
  void Hold(int ms) override;
  bool LoopbackIsRemote() override;
  bool CloseEveryConnection() override;
  bool LimitLoopback() override;
  void OnCollect();

  void Knobs(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void Reset(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void Stats(const httplib::Request& req, httplib::Response& res);
  void Collect(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  // The largest body /_sink takes.
  size_t SinkLimit() const;
  // PUT /_sink: any body, stored under its digest (benchmarks).
  void Sink(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);

 private:
  struct KnobValues {
    int putStatus = 0, putCount = 0;
    int putClose = 0;
    int delayMs = 0;
    int putHoldMs = 0;        // a PUT's answer waits this long once its chunk is stored
    int putUnreadMs = 0;      // a PUT's body is left unread this long
    int putRefuseIndex = -1;  // every PUT of this chunk index gets 503
    std::optional<Forced> prepare, commit;
    int reportStatus = 0, reportCount = 0;
    bool remoteAdmin = false;
    bool closeConnections = false;
    bool limitLoopback = false;
  };
  struct Counters {
    int64_t prepare = 0, put = 0, putStored = 0, commit = 0, report = 0, gcRuns = 0;
    int64_t putsInFlightPeak = 0;  // most chunk PUTs being handled at once
    std::string lastPrepareBody, lastCommitBody;
    Json::Value putIndexes = Json::Value(Json::arrayValue);
  };

  Server m_server;
  RouteContext* m_ctx = nullptr;
  std::mutex m_lock;  // guards the rest
  KnobValues m_knobs;
  Counters m_counters;
  int64_t m_putsInFlight = 0;  // chunk PUTs being handled now; a reset leaves it
  std::condition_variable m_stopCv;
  bool m_stopping = false;
  uint64_t m_resets = 0;  // a reset ends every Hold
};

}  // namespace chunkup::service
