/*
 * Gives tests control of the routes by overriding Hooks: knobs set through POST /_control/knobs
 * decide what the prepare, commit, chunk PUT and report hooks do, and counters record what those
 * hooks saw, read back by GET /_control/stats. Knobs, counters, the in-flight count and m_resets
 * are all guarded by the single mutex m_lock. Delay and Hold wait on m_stopCv, which Stop wakes
 * for good and Reset wakes for Hold. Sink stores a streamed body through the chunk store and
 * answers with its key and size.
 */
#include "service/routes/test_controls.h"

#include <algorithm>
#include <cstdlib>

#include "service/http/reply.h"
#include "service/routes/answers.h"
#include "service/text/form.h"
#include "service/text/numbers.h"

namespace chunkup::service {

namespace {

// Accepts 200 through 599 inclusive: "199" and "600" both give nullopt.
std::optional<int> ParseStatusValue(const std::string& text) {
  auto v = ParseUnsignedDecimal(text);
  if (!v || *v < 200 || *v > 599) return std::nullopt;
  return int(*v);
}

// Accepts 0 through max inclusive.
std::optional<int> ParseCountValue(const std::string& text, int max) {
  auto v = ParseUnsignedDecimal(text);
  if (!v || *v > max) return std::nullopt;
  return int(*v);
}

// Control POSTs carry everything in the query; a body, if any, is read and
// dropped, and a POST without Content-Length is accepted too.
bool ControlPost(const RouteContext& ctx, const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) {
  // False means a reply is already made: a bad body, or a request RequireControlRequest refuses.
  std::string body;
  if (BodyFailed(ReadBody(req, reader, kMaxSmallBody, body), res, kMaxSmallBody)) return false;
  return RequireControlRequest(ctx, req, res);
}

}  // namespace

// The flag is set under the lock and waiters are notified after it is released. Once set it stays
// set, so every later Delay or Hold returns at once.
void TestControls::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopping = true;
  }
  m_stopCv.notify_all();
}

// The swap takes the forced reply out of the knobs, so one Knobs call forces one reply only. The
// count and last body are recorded on every exchange, truncated bodies included.
std::optional<Hooks::Forced> TestControls::OnExchange(Exchange which, const std::string& body) {
  std::lock_guard<std::mutex> lock(m_lock);
  std::optional<Forced> forced;
  if (which == Exchange::kPrepare) {
    ++m_counters.prepare;
    m_counters.lastPrepareBody = body;
    forced.swap(m_knobs.prepare);
  } else {
    ++m_counters.commit;
    m_counters.lastCommitBody = body;
    forced.swap(m_knobs.commit);
  }
  return forced;
}

// Every OnPut raises the in-flight count, which OnPutEnd lowers again. At most 100000 indexes or
// keys are kept. The checks run in order, so a pending drop wins over a refused index, and that
// wins over a counted status. Only putClose and putCount are used up; putRefuseIndex refuses its
// index on every PUT, and a negative value refuses none.
Hooks::PutFault TestControls::OnPut(const std::string& key, std::optional<int64_t> index) {
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_putsInFlight;
  m_counters.putsInFlightPeak = std::max(m_counters.putsInFlightPeak, m_putsInFlight);
  ++m_counters.put;
  if (m_counters.putIndexes.size() < 100000) {
    if (index) m_counters.putIndexes.append(Json::Int64(*index));
    else m_counters.putIndexes.append(key);
  }
  PutFault fault;
  fault.unreadMs = m_knobs.putUnreadMs;
  fault.holdMs = m_knobs.putHoldMs;
  if (m_knobs.putClose > 0) {
    --m_knobs.putClose;
    fault.dropConnection = true;
  } else if (index && m_knobs.putRefuseIndex >= 0 && *index == m_knobs.putRefuseIndex) {
    fault.status = 503;
  } else if (m_knobs.putCount > 0) {
    --m_knobs.putCount;
    fault.status = m_knobs.putStatus;
  }
  return fault;
}

void TestControls::OnPutEnd() {
  std::lock_guard<std::mutex> lock(m_lock);
  --m_putsInFlight;
}

void TestControls::OnPutStored() {
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_counters.putStored;
}

// Each refused report uses up one of reportCount; at zero, reports pass.
std::optional<int> TestControls::OnReport() {
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_counters.report;
  if (m_knobs.reportCount <= 0) return std::nullopt;
  --m_knobs.reportCount;
  return m_knobs.reportStatus;
}

// wait_for releases m_lock while waiting. Only Stop ends the wait early; a Reset does not, unlike
// Hold.
void TestControls::Delay() {
  std::unique_lock<std::mutex> lock(m_lock);
  const int ms = m_knobs.delayMs;
  if (ms > 0) m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

// Taking a snapshot of m_resets lets any Reset during the wait end it, as well as Stop.
void TestControls::Hold(int ms) {
  if (ms <= 0) return;
  std::unique_lock<std::mutex> lock(m_lock);
  const uint64_t resets = m_resets;
  m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this, resets] { return m_stopping || m_resets != resets; });
}

bool TestControls::LoopbackIsRemote() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_knobs.remoteAdmin;
}

bool TestControls::CloseEveryConnection() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_knobs.closeConnections;
}

bool TestControls::LimitLoopback() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_knobs.limitLoopback;
}

void TestControls::OnCollect() {
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_counters.gcRuns;
}

// The knobs are copied, every pair is checked and applied to the copy, and the copy is stored only
// at the end, so one bad pair leaves every knob as it was. Knobs not named keep their values, and
// a knob named twice takes its last value.
void TestControls::Knobs(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  if (!ControlPost(*m_ctx, req, res, reader)) return;
  auto pairs = ParseQuery(RawQuery(req));
  if (!pairs) return SetError(res, 400, "malformed query escape");
  KnobValues next;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    next = m_knobs;
  }
  std::optional<int> prepareStatus, commitStatus;
  std::optional<std::string> prepareBody, commitBody;
  std::optional<int> putStatus, putCount, reportStatus, reportCount;
  for (auto& [k, v] : *pairs) {
    std::optional<int> n;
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
  // "put_status=503" alone refuses one PUT. "put_status=503&put_count=3" refuses three.
  if (putStatus) next.putStatus = *putStatus, next.putCount = putCount.value_or(1);
  if (reportCount && !reportStatus) return SetError(res, 400, "report_count needs report_status");
  if (reportStatus) next.reportStatus = *reportStatus, next.reportCount = reportCount.value_or(1);
  // A body alone forces a 200 with that body; a status alone forces that status with an empty
  // body.
  if (prepareStatus || prepareBody) next.prepare = Forced{prepareStatus.value_or(200), prepareBody.value_or("")};
  if (commitStatus || commitBody) next.commit = Forced{commitStatus.value_or(200), commitBody.value_or("")};
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_knobs = next;
  }
  SetJson(res, 200, Json::Value(Json::objectValue));
}

// A GET reads no body, so only RequireControlRequest guards it. Server stats come first, and the
// counters are added to the same object.
void TestControls::Stats(const httplib::Request& req, httplib::Response& res) {
  if (!RequireControlRequest(*m_ctx, req, res)) return;
  Json::Value v = m_server.stats();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    v["prepare"] = Json::Int64(m_counters.prepare);
    v["put"] = Json::Int64(m_counters.put);
    v["put_stored"] = Json::Int64(m_counters.putStored);
    v["commit"] = Json::Int64(m_counters.commit);
    v["report"] = Json::Int64(m_counters.report);
    v["last_prepare_body"] = m_counters.lastPrepareBody;
    v["last_commit_body"] = m_counters.lastCommitBody;
    v["put_indexes"] = m_counters.putIndexes;
    v["gc_runs"] = Json::Int64(m_counters.gcRuns);
    v["puts_in_flight"] = Json::Int64(m_putsInFlight);
    v["puts_in_flight_peak"] = Json::Int64(m_counters.putsInFlightPeak);
  }
  res.set_header("Cache-Control", "no-store");
  SetJson(res, 200, v);
}

void TestControls::Reset(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  if (!ControlPost(*m_ctx, req, res, reader)) return;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_knobs = KnobValues();
    m_counters = Counters();
    // PUTs still running will call OnPutEnd later, so the peak starts at the count in flight, not
    // at zero.
    m_counters.putsInFlightPeak = m_putsInFlight;
    // The bumped m_resets plus the notify below end every Hold now waiting.
    ++m_resets;
  }
  m_stopCv.notify_all();
  m_server.resetStats();
  SetJson(res, 200, Json::Value(Json::objectValue));
}

void TestControls::Collect(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  if (!ControlPost(*m_ctx, req, res, reader)) return;
  // Collection runs within the request, and the reply gives what it removed.
  CollectResult r = m_server.collect();
  Json::Value v(Json::objectValue);
  v["uploads_expired"] = Json::Int64(r.uploadsExpired);
  v["chunks_removed"] = Json::Int64(r.chunksRemoved);
  v["bytes_removed"] = Json::Int64(r.bytesRemoved);
  v["reports_removed"] = Json::Int64(r.reportsRemoved);
  SetJson(res, 200, v);
}

// Never below kMaxJsonBody, even when --max-body is smaller.
size_t TestControls::SinkLimit() const { return std::max(kMaxJsonBody, m_ctx->limits.maxBody); }

void TestControls::Sink(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  if (!RequireLoopback(*m_ctx, req, res)) {
    res.set_header("Connection", "close");
    return;
  }
  const size_t limit = SinkLimit();
  // A Content-Length that is not a number parses as 0 and passes this check; the body read below
  // then decides.
  if (req.has_header("Content-Length") &&
      std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > limit) {
    res.set_header("Connection", "close");  // the body is not read
    return SetError(res, 413, "body larger than --max-body");
  }
  std::unique_ptr<store::ChunkWriter> writer;
  if (m_ctx->chunks.Begin(&writer) != store::Status::kOk) return SetError(res, 500, "cannot create a temporary file");
  bool ioFailed = false;
  auto sink = [&](const char* data, size_t size) {
    ioFailed = writer->Write(data, size) != store::Status::kOk;
    return !ioFailed;
  };
  // With a declared length the body goes through receiveBody; with none, the reader streams it
  // until it ends.
  const int64_t declared = DeclaredLength(req);
  Receive received = Receive::kOk;
  if (HasBody(req)) received = declared >= 0 ? m_ctx->receiveBody(req, reader, declared, sink)
                                             : reader(sink) ? Receive::kOk : Receive::kBroken;
  if (received != Receive::kOk) res.set_header("Connection", "close");
  // A failed write makes the sink return false, which stops the receive, so the write failure is
  // checked first and answers 507 rather than 400.
  if (ioFailed) return SetError(res, 507, "cannot write the body");
  if (received != Receive::kOk) return SetError(res, 400, "incomplete body");
  // The key is taken before Finish.
  const std::string key = writer->Key();
  if (writer->Finish() != store::Status::kOk) return SetError(res, 507, "cannot store the body");
  Json::Value reply(Json::objectValue);
  reply["key"] = key;
  reply["size"] = Json::Int64(writer->Size());
  SetJson(res, 200, reply);
}

}  // namespace chunkup::service
