#include "service/http/front.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "service/http/convert.h"
#include "service/http/front_impl.h"
#include "service/http/reply.h"
#include "service/http/target.h"
#include "service/text/json_text.h"

namespace chunkup::service::http {

namespace {

// A body this large sent to a document route is handled by the document
// threads, a few at a time: its parsed form takes a few times its size.
constexpr size_t kLargeDocument = 1u << 20;

MHD_Result AddHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<httplib::Request*>(cls)->headers.emplace(key, value ? value : "");
  return MHD_YES;
}

Conn* ConnOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Conn*>(info->socket_context) : nullptr;
}

void Suspend(Exchange& ex) {
  ex.suspended = true;
  MHD_suspend_connection(ex.conn);
}

void Resume(Exchange& ex) {
  if (!ex.suspended || !ex.conn) return;
  ex.suspended = false;
  MHD_resume_connection(ex.conn);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

MHD_Result NoAccess(void*, MHD_Connection*, const char*, const char*, const char*, const char*, size_t*, void**) {
  return MHD_NO;
}

}  // namespace

Front::Impl::Impl(const Router& r, FrontOptions o, FrontHooks h)
    : router(r),
      options(std::move(o)),
      hooks(std::move(h)),
      budget(options.bodyMemory - options.bodyMemory / 16),
      smallBudget(options.bodyMemory / 16) {
  if (Tls()) {
    certPem = ReadFile(options.tlsCertFile);
    keyPem = ReadFile(options.tlsKeyFile);
  }
}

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

std::function<void()> Front::Impl::Waker(const std::shared_ptr<Exchange>& ex) {
  std::weak_ptr<Exchange> weak = ex;
  return [weak] {
    if (auto e = weak.lock()) {
      std::lock_guard<std::mutex> relock(e->lock);
      if (e->waitingMemory) {
        e->waitingMemory = false;
        Resume(*e);
      }
    }
  };
}

MHD_Result Front::Impl::Receive(const std::shared_ptr<Exchange>& ex, std::unique_lock<std::mutex>& lock,
                                const char* data, size_t* size) {
  const bool streamed = ex->route->body == BodyKind::kStreamed;
  {
    std::lock_guard<std::mutex> guard(connLock);
    if (ex->c->phase != Conn::kBody) {
      // Back from waiting for memory or room: the rate counts from now.
      ex->c->phase = Conn::kBody;
      ex->c->bodyStart = Clock::now();
      ex->c->bodyBase = ex->c->received;
    }
  }
  auto wait = [&](bool& reason) {
    reason = true;
    {
      std::lock_guard<std::mutex> guard(connLock);
      ex->c->phase = Conn::kBusy;
    }
    Suspend(*ex);
    return MHD_YES;
  };
  const std::string tooLarge = "request body too large (limit " + std::to_string(ex->route->bodyLimit) + " bytes)";
  if (ex->overLimit) {
    // A chunked body past its limit: libmicrohttpd takes a reply only once
    // the request is whole, so up to kDrainAfterLimit more is read and
    // dropped for the 413; beyond that the connection ends without one.
    if (*size == 0) return Refuse(*ex, 413, tooLarge, true);
    ex->dropped += *size;
    *size = 0;
    return ex->dropped > kDrainAfterLimit ? MHD_NO : MHD_YES;
  }
  if (*size == 0) {
    // The whole request is in.
    ex->bodyDone = true;
    ex->arrived.notify_all();
    ex->state = Exchange::kHandling;
    Suspend(*ex);
    {
      std::lock_guard<std::mutex> guard(connLock);
      ex->c->phase = Conn::kBusy;
    }
    if (!ex->dispatched) Dispatch(ex);
    return MHD_YES;
  }
  const size_t n = *size;
  if (ex->body.size() + ex->queued + n > ex->route->bodyLimit) {
    ex->overLimit = true;
    if (!streamed) {
      std::vector<std::pair<MemoryBudget*, size_t>> give;
      GiveBack(*ex, give);
      std::string().swap(ex->body);
      // Given back unlocked: giving wakes waiting exchanges, which lock theirs.
      lock.unlock();
      for (auto& [from, bytes] : give) from->Give(bytes);
      lock.lock();
    }
    return Receive(ex, lock, data, size);
  }
  if (!ex->chargedTo) {
    const int64_t declared = DeclaredLength(ex->req);
    size_t share = streamed ? kStreamWindow : declared >= 0 ? size_t(declared) : ex->route->bodyLimit;
    if (ex->route->body == BodyKind::kDocument) share *= 2;
    MemoryBudget& from = share <= kSmallBody ? smallBudget : budget;
    share = std::min(share, from.Total());
    if (!from.TryTake(share, Waker(ex))) return wait(ex->waitingMemory);
    ex->charged = share;
    ex->chargedTo = &from;
  }
  if (streamed) {
    if (ex->queued >= kStreamWindow) return wait(ex->waitingRoom);
    // Gathered into pieces of kBodyStep: the handler writes and hashes in
    // large pieces, however small the reads.
    if (ex->pieces.empty() || ex->pieces.back().size() + n > kBodyStep) {
      // Pieces handed back by the handler are used again.
      if (!ex->spare.empty()) {
        ex->pieces.push_back(std::move(ex->spare.back()));
        ex->spare.pop_back();
        ex->pieces.back().clear();
      } else {
        ex->pieces.emplace_back();
      }
      ex->pieces.back().reserve(std::max(n, kBodyStep));
    }
    ex->pieces.back().append(data, n);
    ex->queued += n;
    if (ex->pieces.size() > 1) ex->arrived.notify_all();
    if (!ex->dispatched && ex->queued >= kStreamStart) Dispatch(ex);
  } else {
    ex->body.append(data, n);
  }
  *size = 0;
  std::lock_guard<std::mutex> guard(connLock);
  ex->c->received += n;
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

void Front::Impl::Dispatch(const std::shared_ptr<Exchange>& ex) {
  ex->dispatched = true;
  // Bodies on their way in have threads of their own, so that they never
  // keep other requests waiting.
  Workers& pool = ex->route->body == BodyKind::kStreamed ? *streams
                  : ex->route->body == BodyKind::kDocument && ex->body.size() >= kLargeDocument ? *documents
                                                                                                 : *handlers;
  pool.Submit([this, ex] { RunHandler(ex); });
}

bool Front::Impl::ReadBody(const std::shared_ptr<Exchange>& ex, const httplib::ContentReceiver& receiver) {
  if (ex->route->body != BodyKind::kStreamed) {
    // Whole already, and left alone by the event threads until the reply.
    for (size_t at = 0; at < ex->body.size(); at += kBodyStep)
      if (!receiver(ex->body.data() + at, std::min(kBodyStep, ex->body.size() - at))) return false;
    return true;
  }
  for (;;) {
    std::string piece;
    {
      std::unique_lock<std::mutex> lock(ex->lock);
      // A piece still filling is taken only at the body's end.
      ex->arrived.wait(lock, [&] { return ex->pieces.size() > 1 || ex->bodyDone || ex->aborted; });
      if (ex->pieces.empty()) return ex->bodyDone && !ex->aborted;
      piece = std::move(ex->pieces.front());
      ex->pieces.pop_front();
      ex->queued -= piece.size();
      // Woken at half the window, not at every piece: each pause and
      // resume of the connection costs the event thread a round.
      if (ex->waitingRoom && ex->queued <= kStreamWindow / 2) {
        ex->waitingRoom = false;
        Resume(*ex);
      }
    }
    if (!receiver(piece.data(), piece.size())) return false;
    std::lock_guard<std::mutex> lock(ex->lock);
    if (ex->spare.size() < kStreamWindow / kBodyStep) ex->spare.push_back(std::move(piece));
  }
}

void Front::Impl::RunHandler(const std::shared_ptr<Exchange>& ex) {
  httplib::ContentReader reader([this, ex](httplib::ContentReceiver receiver) { return ReadBody(ex, receiver); },
                                [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
  httplib::Response& res = ex->res;
  try {
    if (ex->route->readerHandler) ex->route->readerHandler(ex->req, res, reader);
    else ex->route->handler(ex->req, res);
  } catch (const std::exception& e) {
    res = httplib::Response();
    res.status = 500;
    res.set_content(ErrorJson(std::string("internal error: ") + e.what()), "application/json");
  } catch (...) {
    res = httplib::Response();
    res.status = 500;
    res.set_content(ErrorJson("internal error"), "application/json");
  }
  if (res.status == -1) res.status = 200;
  if (hooks.finish) hooks.finish(ex->req, res);
  if (hooks.log) hooks.log(ex->req, res);
  const unsigned status = unsigned(res.status);
  const bool closeAfter = res.get_header_value("Connection") == "close";
  MHD_Response* reply = Convert(res);
  std::vector<std::pair<MemoryBudget*, size_t>> give;
  const bool large = ex->body.size() >= kLargeDocument;
  {
    std::lock_guard<std::mutex> lock(ex->lock);
    GiveBack(*ex, give);
    std::string().swap(ex->body);
    ex->pieces.clear();
    ex->queued = 0;
    if (!ex->conn) {
      if (reply) MHD_destroy_response(reply);
    } else if (!reply) {
      // Nothing to send: the connection ends.
      ex->aborted = true;
      Resume(*ex);
    } else {
      ex->reply = reply;
      ex->replyStatus = status;
      ex->closeAfter = closeAfter;
      Resume(*ex);
    }
  }
  for (auto& [from, bytes] : give) from->Give(bytes);
  // Memory a large document took goes back to the system at once.
  if (large) malloc_trim(0);
}

void Front::Impl::GiveBack(Exchange& ex, std::vector<std::pair<MemoryBudget*, size_t>>& out) {
  if (ex.chargedTo && ex.charged) out.emplace_back(ex.chargedTo, ex.charged);
  ex.charged = 0;
  ex.chargedTo = nullptr;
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
      ex->pieces.clear();
      ex->queued = 0;
    }
  }
  for (auto& [from, bytes] : give) from->Give(bytes);
  if (c) {
    std::lock_guard<std::mutex> guard(connLock);
    c->phase = Conn::kHead;
    c->deadline = Clock::now() + std::chrono::milliseconds(options.keepAliveMs + options.headTimeoutMs);
  }
}

Front::Front(const Router& router, FrontOptions options, FrontHooks hooks)
    : m(std::make_unique<Impl>(router, std::move(options), std::move(hooks))) {}

Front::~Front() { Stop(); }

bool Front::Tls() const { return m->Tls(); }

bool Front::Valid() const {
  if (!m->Tls()) return true;
  if (m->certPem.empty() || m->keyPem.empty()) return false;
  // A daemon that never listens tries the pair the way serving will.
  MHD_Daemon* trial = MHD_start_daemon(MHD_USE_TLS | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr, NoAccess, nullptr,
                                       MHD_OPTION_HTTPS_MEM_KEY, m->keyPem.c_str(), MHD_OPTION_HTTPS_MEM_CERT,
                                       m->certPem.c_str(), MHD_OPTION_END);
  if (!trial) return false;
  MHD_stop_daemon(trial);
  return true;
}

void Front::Stop() {
  m->stopping = true;
  if (m->stopFd >= 0) {
    const uint64_t one = 1;
    (void)!::write(m->stopFd, &one, sizeof one);
  }
}

bool Front::Run(int listenFd, std::string* error) {
  Impl& impl = *m;
  impl.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl.stopping) {
    ::close(listenFd);
    return true;
  }
  impl.handlers = std::make_unique<Workers>(impl.options.handlerThreads);
  impl.documents = std::make_unique<Workers>(impl.options.documentThreads);
  impl.streams = std::make_unique<Workers>(impl.options.handlerThreads);
  auto access = [](void* cls, MHD_Connection* connection, const char*, const char* method, const char* version,
                   const char* data, size_t* size, void** context) {
    return static_cast<Impl*>(cls)->Access(connection, method, version, data, size, context);
  };
  auto uriLog = [](void*, const char* uri, MHD_Connection*) -> void* {
    auto ex = std::make_shared<Exchange>();
    ex->rawUri = uri;
    return new std::shared_ptr<Exchange>(std::move(ex));
  };
  auto completed = [](void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    static_cast<Impl*>(cls)->Completed(context);
  };
  auto notify = [](void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
    static_cast<Impl*>(cls)->Connection(connection, socketContext, code);
  };
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET;
  if (impl.Tls()) flags |= MHD_USE_TLS;
  using Access = MHD_AccessHandlerCallback;
  using UriLog = void* (*)(void*, const char*, MHD_Connection*);
  using CompletedFn = MHD_RequestCompletedCallback;
  using NotifyFn = MHD_NotifyConnectionCallback;
  const char* key = impl.Tls() ? impl.keyPem.c_str() : nullptr;
  const char* cert = impl.Tls() ? impl.certPem.c_str() : nullptr;
  // The connection limit leaves room for connections ended, not yet closed.
  impl.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, Access(access), &impl, MHD_OPTION_THREAD_POOL_SIZE, unsigned(impl.options.eventThreads),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(kConnectionMemory), MHD_OPTION_CONNECTION_LIMIT,
      unsigned(impl.options.maxConnections + 64), MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_URI_LOG_CALLBACK,
      UriLog(uriLog), &impl, MHD_OPTION_NOTIFY_COMPLETED, CompletedFn(completed), &impl, MHD_OPTION_NOTIFY_CONNECTION,
      NotifyFn(notify), &impl, impl.Tls() ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, key,
      MHD_OPTION_HTTPS_MEM_CERT, cert, MHD_OPTION_END);
  if (!impl.daemon) {
    *error = "cannot start the HTTP server";
    ::close(listenFd);
    return false;
  }
  impl.Gate(listenFd);
  ::close(listenFd);
  // Handlers finish what they hold and hand their replies over; then the
  // connections end.
  impl.handlers->Stop();
  impl.documents->Stop();
  impl.streams->Stop();
  MHD_stop_daemon(impl.daemon);
  impl.daemon = nullptr;
  return true;
}

}  // namespace chunkup::service::http
