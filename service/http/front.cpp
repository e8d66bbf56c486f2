// The front's daemon: libmicrohttpd started on the listening socket with the
// event threads, the handler threads, and the gate; stopped in that order.
#include "service/http/front.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "service/http/front_impl.h"

namespace chunkup::service::http {

namespace {

// Reads the whole file as bytes; a file that cannot be read gives an empty string, which Valid
// refuses.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Access handler for the trial daemon in Valid. That daemon has no listening socket and gets no
// connections, so it refuses anything.
MHD_Result NoAccess(void*, MHD_Connection*, const char*, const char*, const char*, const char*, size_t*, void**) {
  return MHD_NO;
}

}  // namespace

// One sixteenth of the body memory is reserved for small bodies, and the rest is the main budget.
// With the default 256 MiB, that is 16 MiB and 240 MiB. Kept pieces are capped at min(32 MiB,
// bodyMemory).
Front::Impl::Impl(const Router& r, FrontOptions o, FrontHooks h)
    : router(r),
      options(std::move(o)),
      hooks(std::move(h)),
      budget(options.bodyMemory - options.bodyMemory / 16),
      smallBudget(options.bodyMemory / 16),
      pieces(kBodyStep, std::min(kKeptPieces, options.bodyMemory)) {
  // The key and certificate are read once, here; Valid and Run use these copies.
  if (Tls()) {
    certPem = ReadFile(options.tlsCertFile);
    keyPem = ReadFile(options.tlsKeyFile);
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
  // stopping is set before the eventfd write, so a Stop that comes before Run has made stopFd is
  // still caught by Run's check. Once the fd exists, the write wakes Gate's epoll_wait.
  m->stopping = true;
  if (m->stopFd >= 0) {
    const uint64_t one = 1;
    (void)!::write(m->stopFd, &one, sizeof one);
  }
}

bool Front::Run(int listenFd, std::string* error) {
  Impl& impl = *m;
  impl.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Stop came first: the socket is closed and nothing is started, which counts as a clean run.
  if (impl.stopping) {
    ::close(listenFd);
    return true;
  }
  // Streamed bodies get a pool the same size as the handlers'.
  impl.handlers = std::make_unique<Workers>(impl.options.handlerThreads);
  impl.documents = std::make_unique<Workers>(impl.options.documentThreads);
  impl.streams = std::make_unique<Workers>(impl.options.handlerThreads);
  auto access = [](void* cls, MHD_Connection* connection, const char*, const char* method, const char* version,
                   const char* data, size_t* size, void** context) {
    return static_cast<Impl*>(cls)->Access(connection, method, version, data, size, context);
  };
  // Runs first for every request. The heap shared_ptr it returns becomes the request context that
  // Access and Completed receive.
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
  // With no listen socket, Gate accepts connections and passes them in with MHD_add_connection.
  // Suspend and resume let a connection wait for a handler or for memory without a thread.
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET |
                   MHD_USE_SUPPRESS_DATE_NO_CLOCK;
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
  // Blocks, accepting and watching deadlines, until Stop sets stopping.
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
