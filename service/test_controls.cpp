// The test controls: fault knobs, counters, a collection on demand, and the
// /_sink body benchmarks PUT whole files to.
#include <algorithm>
#include <cstdlib>

#include "service/reply.h"
#include "service/server.h"

namespace chunkup::service {

namespace {

// Accepts only HTTP statuses from 200 to 599.
std::optional<int> ParseStatusValue(const std::string& text) {
  auto v = ParseUnsignedDecimal(text);
  if (!v || *v < 200 || *v > 599) return std::nullopt;
  return int(*v);
}

// Accepts 0 to max; anything else, including text that is not a number, is refused.
std::optional<int> ParseCountValue(const std::string& text, int max) {
  auto v = ParseUnsignedDecimal(text);
  if (!v || *v > max) return std::nullopt;
  return int(*v);
}

}  // namespace

void Service::TestControlRoutes() {
  // A service started without --test-controls has none of these routes.
  if (!m_options.testControls) return;
  auto& s = *m_server;
  // /_sink takes a ContentReader, so the body is streamed to disk rather than buffered.
  s.Put("/_sink", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    HandleSink(req, res, reader);
  });
  // Control POSTs carry everything in the query; a body, if any, is read and
  // dropped, and a POST without Content-Length is accepted too.
  s.Post("/_control/knobs", [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    std::string body;
    // The body is read and dropped first; the handler runs only when RequireControlRequest returns
    // true.
    if (BodyFailed(ReadBody(req, reader, kMaxSmallBody, body), res, kMaxSmallBody)) return;
    if (RequireControlRequest(req, res)) HandleKnobs(req, res);
  });
  s.Post("/_control/reset", [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    std::string body;
    if (BodyFailed(ReadBody(req, reader, kMaxSmallBody, body), res, kMaxSmallBody)) return;
    if (RequireControlRequest(req, res)) HandleReset(res);
  });
  s.Get("/_control/stats", [this](const httplib::Request& req, httplib::Response& res) {
    if (RequireControlRequest(req, res)) HandleStats(res);
  });
  s.Post("/_control/gc", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    std::string body;
    if (BodyFailed(ReadBody(req, reader, kMaxSmallBody, body), res, kMaxSmallBody)) return;
    if (RequireControlRequest(req, res)) HandleCollect(res);
  });
}

void Service::HandleKnobs(const httplib::Request& req, httplib::Response& res) {
  auto pairs = ParseQuery(RawQuery(req));
  if (!pairs) return SetError(res, 400, "malformed query escape");
  // Knobs are copied under the lock, edited outside it and stored back at the end, so a refused
  // request changes nothing and knobs it does not name keep their values.
  Knobs next;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    next = m_knobs;
  }
  std::optional<int> prepareStatus, commitStatus;
  std::optional<std::string> prepareBody, commitBody;
  std::optional<int> putStatus, putCount, reportStatus, reportCount;
  for (auto& [k, v] : *pairs) {
    std::optional<int> n;
    // Every key is validated first; prepare_body and commit_body take any text and leave n empty.
    if (k == "put_status" || k == "prepare_status" || k == "commit_status" || k == "report_status") {
      n = ParseStatusValue(v);
      if (!n) return SetError(res, 400, "knob " + k + " takes an HTTP status from 200 to 599");
    } else if (k == "put_count" || k == "report_count" || k == "put_close") {
      n = ParseCountValue(v, 1000000);
      if (!n) return SetError(res, 400, "knob " + k + " takes a count");
    } else if (k == "delay_ms" || k == "put_hold_ms" || k == "put_unread_ms") {
      n = ParseCountValue(v, 600000);
      if (!n) return SetError(res, 400, "knob " + k + " takes 0 to 600000");
    } else if (k == "put_refuse_index") {
      n = ParseCountValue(v, 1000000);
      if (!n) return SetError(res, 400, "knob put_refuse_index takes a chunk index");
    } else if (k == "remote_admin" || k == "close_connections" || k == "limit_loopback") {
      n = ParseCountValue(v, 1);
      if (!n) return SetError(res, 400, "knob " + k + " takes 0 or 1");
    } else if (k != "prepare_body" && k != "commit_body") {
      return SetError(res, 400, "unknown knob " + k);
    }
    // A repeated key takes its last value, so "put_status=500&put_status=503" sets 503.
    if (k == "put_status") putStatus = n;
    else if (k == "put_count") putCount = n;
    else if (k == "put_close") next.putClose = *n;
    else if (k == "delay_ms") next.delayMs = *n;
    else if (k == "put_hold_ms") next.putHoldMs = *n;
    else if (k == "put_unread_ms") next.putUnreadMs = *n;
    else if (k == "put_refuse_index") next.putRefuseIndex = *n;
    else if (k == "remote_admin") next.remoteAdmin = *n == 1;
    else if (k == "close_connections") next.closeConnections = *n == 1;
    else if (k == "limit_loopback") next.limitLoopback = *n == 1;
    else if (k == "prepare_status") prepareStatus = n;
    else if (k == "prepare_body") prepareBody = v;
    else if (k == "commit_status") commitStatus = n;
    else if (k == "commit_body") commitBody = v;
    else if (k == "report_status") reportStatus = n;
    else if (k == "report_count") reportCount = n;
  }
  // A status without a count applies once; a count without a status is meaningless.
  if (putCount && !putStatus) return SetError(res, 400, "put_count needs put_status");
  // "put_status=503" alone fails one PUT; "put_status=503&put_count=3" fails three.
  if (putStatus) next.putStatus = *putStatus, next.putCount = putCount.value_or(1);
  if (reportCount && !reportStatus) return SetError(res, 400, "report_count needs report_status");
  if (reportStatus) next.reportStatus = *reportStatus, next.reportCount = reportCount.value_or(1);
  // Either part alone sets the override, with the other defaulting: "prepare_body=x" gives status
  // 200 with body "x".
  if (prepareStatus || prepareBody) next.prepare.emplace(prepareStatus.value_or(200), prepareBody.value_or(""));
  if (commitStatus || commitBody) next.commit.emplace(commitStatus.value_or(200), commitBody.value_or(""));
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_knobs = next;
  }
  SetJson(res, 200, Json::Value(Json::objectValue));
}

// The counters under m_lock are read together in one snapshot; the connection atomics are read
// after it.
void Service::HandleStats(httplib::Response& res) {
  Json::Value v(Json::objectValue);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    v["prepare"] = Json::Int64(m_stats.prepare);
    v["put"] = Json::Int64(m_stats.put);
    v["put_stored"] = Json::Int64(m_stats.putStored);
    v["commit"] = Json::Int64(m_stats.commit);
    v["report"] = Json::Int64(m_stats.report);
    v["last_prepare_body"] = m_stats.lastPrepareBody;
    v["last_commit_body"] = m_stats.lastCommitBody;
    v["put_indexes"] = m_stats.putIndexes;
    v["gc_runs"] = Json::Int64(m_stats.gcRuns);
    v["puts_in_flight"] = Json::Int64(m_putsInFlight);
    v["puts_in_flight_peak"] = Json::Int64(m_stats.putsInFlightPeak);
  }
  v["connections"] = Json::Int64(m_connections.load());
  v["connections_open"] = Json::Int64(m_connectionsOpen.load());
  v["listen_backlog"] = ListenBacklog();
  res.set_header("Cache-Control", "no-store");
  SetJson(res, 200, v);
}

void Service::HandleReset(httplib::Response& res) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Knobs and counters go back to their defaults, and the peak restarts at the PUTs still
    // running rather than at 0.
    m_knobs = Knobs();
    m_stats = Stats();
    m_stats.putsInFlightPeak = m_putsInFlight;
  }
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    // The count is raised under m_stopLock before notify_all, so a waiter on m_stopCv sees the new
    // count when it wakes.
    ++m_resets;
  }
  m_stopCv.notify_all();
  // Only the connection total is reset; connections_open keeps counting live connections.
  m_connections = 0;
  SetJson(res, 200, Json::Value(Json::objectValue));
}

void Service::HandleCollect(httplib::Response& res) {
  // The collection runs inside the request, and the reply waits for its result.
  CollectResult r = Collect();
  Json::Value v(Json::objectValue);
  v["uploads_expired"] = Json::Int64(r.uploadsExpired);
  v["chunks_removed"] = Json::Int64(r.chunksRemoved);
  v["bytes_removed"] = Json::Int64(r.bytesRemoved);
  v["reports_removed"] = Json::Int64(r.reportsRemoved);
  SetJson(res, 200, v);
}

void Service::HandleSink(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  if (!RequireLoopback(req, res)) {
    // A refused request is answered without reading its body, so the connection is closed.
    res.set_header("Connection", "close");
    return;
  }
  // The cap is the larger of kMaxJsonBody and --max-body.
  const size_t limit = std::max(kMaxJsonBody, m_options.maxBody);
  if (req.has_header("Content-Length") &&
      std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > limit) {
    res.set_header("Connection", "close");  // the body is not read
    return SetError(res, 413, "body larger than --max-body");
  }
  ChunkWriter writer;
  if (!writer.Begin(m_store.TmpDir())) return SetError(res, 500, "cannot create a temporary file");
  bool ioFailed = false;
  auto sink = [&](const char* data, size_t size) {
    // Returning false stops the reader; ioFailed tells a disk failure apart from a broken body.
    if (!writer.Write(data, size)) {
      ioFailed = true;
      return false;
    }
    return true;
  };
  const int64_t declared = DeclaredLength(req);
  Receive received = Receive::kOk;
  // With a declared length, ReceiveBody reads exactly that much; without one, the reader runs to
  // the end of the body.
  if (HasBody(req)) received = declared >= 0 ? ReceiveBody(req, reader, declared, sink)
                                             : reader(sink) ? Receive::kOk : Receive::kBroken;
  // After an incomplete body the stream's position is unknown, so the connection is closed.
  if (received != Receive::kOk) res.set_header("Connection", "close");
  // Checked first, so a write failure answers 507 even though the receive also failed.
  if (ioFailed) return SetError(res, 507, "cannot write the body");
  if (received != Receive::kOk) return SetError(res, 400, "incomplete body");
  std::string key = writer.Key();
  // The key is taken after the whole body is written, and the file is committed under that key's
  // chunk path.
  if (!m_store.PrepareChunkDir(key) || !writer.Commit(m_store.ChunkPath(key)))
    return SetError(res, 507, "cannot store the body");
  Json::Value reply(Json::objectValue);
  reply["key"] = key;
  reply["size"] = Json::Int64(writer.Size());
  SetJson(res, 200, reply);
}

}  // namespace chunkup::service
