// A request's life on the event threads: its head read and screened, the
// route found, a refusal or the handler's reply queued, and what it held
// given back once libmicrohttpd is done with it.
#include <cstring>

#include "service/http/convert.h"
#include "service/http/front_impl.h"
#include "service/http/reply.h"
#include "service/http/target.h"
#include "service/text/json_text.h"

namespace chunkup::service::http {

namespace {

MHD_Result AddHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<httplib::Request*>(cls)->headers.emplace(key, value ? value : "");
  return MHD_YES;
}

Conn* ConnOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Conn*>(info->socket_context) : nullptr;
}

}  // namespace

MHD_Result Front::Impl::Access(MHD_Connection* connection, const char* method, const char* version,
                               const char* data, size_t* size, void** context) {
  auto* holder = static_cast<std::shared_ptr<Exchange>*>(*context);
  if (!holder) return MHD_NO;
  std::shared_ptr<Exchange> ex = *holder;
  std::unique_lock<std::mutex> lock(ex->lock);
  if (ex->reply) return QueueReply(*ex);
  if (ex->state == Exchange::kNew) {
    ex->conn = connection;
    ex->c = ConnOf(connection);
    if (!ex->c) return MHD_NO;
    ex->req.method = method;
    ex->req.version = version;
    return Begin(ex, lock);
  }
  if (ex->state == Exchange::kReceiving) return Receive(ex, lock, data, size);
  // The handler had no reply to give: the connection ends.
  if (ex->aborted) return MHD_NO;
  // Woken with no reply yet: wait on.
  if (ex->state == Exchange::kHandling) Suspend(*ex);
  return MHD_YES;
}

MHD_Result Front::Impl::Begin(const std::shared_ptr<Exchange>& ex, std::unique_lock<std::mutex>&) {
  httplib::Request& req = ex->req;
  {
    std::lock_guard<std::mutex> guard(connLock);
    ex->c->phase = Conn::kBody;
    ex->c->bodyStart = Clock::now();
    ex->c->bodyBase = ex->c->received;
    req.remote_addr = ex->c->peer;
    req.remote_port = ex->c->peerPort;
    req.local_port = ex->c->localPort;
  }
  req.target = ex->rawUri;
  const size_t q = ex->rawUri.find('?');
  req.path = Decode(std::string_view(ex->rawUri).substr(0, q), false);
  if (q != std::string::npos) ParseParams(std::string_view(ex->rawUri).substr(q + 1), req.params);
  MHD_get_connection_values(ex->conn, MHD_HEADER_KIND, AddHeader, &req);

  if (ex->rawUri.size() > kMaxHead) return Refuse(*ex, 414, "request target longer than 32 KiB", true);
  size_t headBytes = req.method.size() + ex->rawUri.size() + req.version.size();
  for (const auto& [name, value] : req.headers) headBytes += name.size() + value.size() + 4;
  if (headBytes > kMaxHead) return Refuse(*ex, 431, "request head longer than 32 KiB", true);
  if (req.headers.size() > kMaxHeaderLines)
    return Refuse(*ex, 431, "more than " + std::to_string(kMaxHeaderLines) + " header lines", true);
  // The framing headers exactly as sent: libmicrohttpd reads the same bytes.
  if (auto refusal = FramingProblem(req)) return Refuse(*ex, refusal->status, refusal->message, true);
  if (hooks.screen)
    if (auto refusal = hooks.screen(req)) return Refuse(*ex, refusal->status, refusal->message, true);
  const bool chunked = req.has_header("Transfer-Encoding");
  uint64_t length = 0;
  if (req.has_header("Content-Length")) {
    // Leading zeros are allowed: "02" is two bytes, as libmicrohttpd reads it.
    const std::string text = req.get_header_value("Content-Length");
    for (char c : text) length = length * 10 + uint64_t(c - '0');
    req.headers.find("Content-Length")->second = std::to_string(length);
  }
  const bool announced = chunked || length > 0;
  ex->route = router.Find(req.method, req.path, req.matches);
  if (!ex->route) return Refuse(*ex, 404, "no such resource", announced);
  const Route& route = *ex->route;
  if (announced && route.body == BodyKind::kNone)
    return Refuse(*ex, 413, "this resource takes no request body", true);
  if (length > route.bodyLimit)
    return Refuse(*ex, 413, "request body too large (limit " + std::to_string(route.bodyLimit) + " bytes)", true);
  if (route.hold) ex->held = route.hold(req);
  // Without a body, the next call (libmicrohttpd's last for the request)
  // dispatches it: a reply queued now would end the connection.
  ex->state = Exchange::kReceiving;
  // Address space only: pages become resident as the body arrives, and
  // the budget is charged for them before.
  if (length > 0 && route.body != BodyKind::kStreamed) ex->body.reserve(size_t(length));
  return MHD_YES;
}

MHD_Result Front::Impl::Refuse(Exchange& ex, int status, const std::string& message, bool close) {
  ex.res = httplib::Response();
  ex.res.status = status;
  ex.res.set_content(ErrorJson(message), "application/json");
  // A body left unread cannot be told from the next request.
  if (close) ex.res.set_header("Connection", "close");
  if (hooks.finish) hooks.finish(ex.req, ex.res);
  if (hooks.log) hooks.log(ex.req, ex.res);
  ex.replyStatus = unsigned(ex.res.status);
  ex.closeAfter = ex.res.get_header_value("Connection") == "close";
  ex.reply = Convert(ex.res);
  if (!ex.reply) return MHD_NO;
  // A refusal that keeps the connection goes with libmicrohttpd's next call,
  // once the request is whole.
  if (!close) return MHD_YES;
  return QueueReply(ex);
}

MHD_Result Front::Impl::QueueReply(Exchange& ex) {
  if (ex.closeAfter && ex.c) {
    std::lock_guard<std::mutex> guard(connLock);
    ex.c->linger = true;
  }
  MHD_Result r = MHD_queue_response(ex.conn, ex.replyStatus, ex.reply);
  MHD_destroy_response(ex.reply);
  ex.reply = nullptr;
  ex.state = Exchange::kDone;
  return r;
}

void Front::Impl::Completed(void** context) {
  auto* holder = static_cast<std::shared_ptr<Exchange>*>(*context);
  if (!holder) return;
  *context = nullptr;
  std::shared_ptr<Exchange> ex = std::move(*holder);
  delete holder;
  std::vector<std::pair<MemoryBudget*, size_t>> give;
  Conn* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(ex->lock);
    c = ex->c;
    ex->conn = nullptr;
    ex->aborted = true;
    ex->suspended = false;
    ex->arrived.notify_all();
    if (ex->reply) {
      MHD_destroy_response(ex->reply);
      ex->reply = nullptr;
    }
    // A handler still running on a buffered body gives it back itself.
    if (ex->state != Exchange::kHandling || ex->route == nullptr || ex->route->body == BodyKind::kStreamed) {
      GiveBack(*ex, give);
      std::string().swap(ex->body);
    }
  }
  for (auto& [from, bytes] : give) from->Give(bytes);
  if (c) {
    std::lock_guard<std::mutex> guard(connLock);
    c->phase = Conn::kHead;
    c->deadline = Clock::now() + std::chrono::milliseconds(options.keepAliveMs + options.headTimeoutMs);
  }
}

}  // namespace chunkup::service::http
