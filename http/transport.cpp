#include "http/transport.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/cancel_watch.h"
#include "http/curl_request.h"
#include "http/request_log.h"
#include "http/reused_handle.h"
#include "http/send_rate.h"
#include "http/warm_connections.h"
#include "http/shared_dns_cache.h"
#include "platform/platform.h"

namespace chunkup {

static_assert(kTransferCompleted == CURLE_OK);
static_assert(kTransferTimedOut == CURLE_OPERATION_TIMEDOUT);

namespace {

// The whole of a JSON request; its bodies are small.
constexpr long kRequestTimeoutMs = 30000;
// A chunk PUT has no total limit (a slow link takes minutes for 4 MiB): it
// must connect within this time, and then the low-speed limit ends a stall.
constexpr long kConnectTimeoutMs = 30000;
constexpr long kLowSpeedLimit = 512;  // bytes per second ...
constexpr long kLowSpeedTime = 300;   // ... for this many seconds
constexpr long kDnsCacheSeconds = 300;
// A PUT whose body has wholly reached the service waits this long for its
// answer: the service stores a chunk in far less, and a slow link never
// counts against it, because the wait starts only once the peer has
// acknowledged every byte of the body (libcurl hands the body to the
// socket long before that: a send buffer holds megabytes). Where the OS
// does not tell what a socket still holds (Windows), it starts when the body
// left libcurl and grows by as long as the body took to leave it.
constexpr uint64_t kAnswerWaitMs = 60000;
std::atomic<uint64_t> g_answerWaitMs{kAnswerWaitMs};

// curl_easy_init starts libcurl up on first use. Only a libcurl that says it is
// thread-safe does that under a lock of its own; with any other build two
// first requests on two threads would race inside the start-up, so it is done
// here, once, before any handle is made.
void EnsureCurlStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_THREADSAFE)) curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// True when `text` starts with `prefix` (lower case), whatever the case of
// `text`; a null text starts with nothing.
bool StartsWithIgnoringCase(const char* text, const char* prefix) {
  if (!text) return false;
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;  // also where `text` ends first
  }
  return true;
}

// True when `text` is `word` (lower case), whatever the case of `text`.
bool EqualsIgnoringCase(const std::string& text, const char* word) {
  return text.size() == std::strlen(word) && StartsWithIgnoringCase(text.c_str(), word);
}

// libcurl reads the proxy variables (http_proxy, no_proxy, ...) with getenv
// inside every transfer, outside any lock of ours, and changing the
// environment while another thread reads it is a data race in the C library.
// The library's one change to the environment, the removal of
// CURL_RESHARE_HANDLE, is therefore made only while none of its transfers
// runs: at once when none does, else by the last one to end. Until then the
// variable stays, and the renewal it asked for is not made a second time.
class TransferGate {
 public:
  // The renewal asked for by CURL_RESHARE_HANDLE, once per setting.
  bool TakeRenewalRequest() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_removalPending) return false;
    std::string value;
    if (!GetEnvironmentValue(kReshareVariable, &value) || !EqualsIgnoringCase(value, "true")) return false;
    if (m_inFlight == 0) {
      RemoveEnvironmentValue(kReshareVariable);
    } else {
      m_removalPending = true;
    }
    return true;
  }
  // Whether the next attach renews the share, without taking the request.
  bool RenewalAsked() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string value;
    return !m_removalPending && GetEnvironmentValue(kReshareVariable, &value) && EqualsIgnoringCase(value, "true");
  }
  void Enter() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_inFlight;
  }
  void Leave() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (--m_inFlight == 0 && m_removalPending) {
      RemoveEnvironmentValue(kReshareVariable);
      m_removalPending = false;
    }
  }

 private:
  static constexpr const char* kReshareVariable = "CURL_RESHARE_HANDLE";
  std::mutex m_lock;  // guards both fields; held across the removal
  size_t m_inFlight = 0;
  bool m_removalPending = false;
};

TransferGate& Gate() {
  static TransferGate* gate = new TransferGate;  // never destroyed: workers may outlive statics
  return *gate;
}

// curl_easy_perform of `handle`, counted as a transfer in flight.
CURLcode PerformCounted(CURL* handle) {
  struct Counted {
    Counted() { Gate().Enter(); }
    ~Counted() { Gate().Leave(); }
  } counted;
  return curl_easy_perform(handle);
}

// Appends the file's bytes; false when it cannot be read whole.
bool AppendFile(Platform& platform, const std::string& nativeName, std::string* text) {
  std::unique_ptr<ReadableFile> file;
  if (platform.OpenForRead(platform.MakePath(platform.SystemCodePageToUtf16(nativeName)), Sharing::kAllowWriters,
                           &file) != 0)
    return false;
  uint64_t size = 0;
  constexpr uint64_t kMaxCaFile = 16 * 1024 * 1024;  // a CA bundle is far smaller
  if (file->Size(&size) != 0 || size > kMaxCaFile) return false;
  const size_t start = text->size();
  text->resize(start + static_cast<size_t>(size));
  size_t got = 0;
  if (file->Read(text->data() + start, static_cast<size_t>(size), &got) != 0 || got != size) return false;
  return true;
}

// The OS's trusted CAs, exported once per process: an export takes a good
// fraction of a second, and every https request needs them. A root added to
// the OS later is trusted from the host's next start. Null where libcurl's
// TLS has a CA bundle of its own.
const std::string* SystemCaCertificates() {
  static std::once_flag once;
  static std::string* cas = nullptr;  // lives as long as the process
  std::call_once(once, [] {
    std::string pem;
    if (!GetSystemCaCertificates(&pem)) return;
    // No CAs at all would leave the choice to Schannel again; a list
    // without a certificate in it makes libcurl fail the handshake instead.
    if (pem.empty()) pem.push_back('\n');
    cas = new std::string(std::move(pem));
  });
  return cas;
}

// Certificate and host-name checks stay on; a private CA (CHUNKUP_CA_FILE) is
// added, not trusted instead of them being switched off.
void SetTrustedCas(Platform& platform, CURL* handle, const char* url) {
  std::string caFile;
  const bool haveCaFile = GetEnvironmentValue("CHUNKUP_CA_FILE", &caFile) && !caFile.empty();
  const std::string* systemCas = StartsWithIgnoringCase(url, "https://") ? SystemCaCertificates() : nullptr;
  if (systemCas) {
    // The OS's own TLS under libcurl (Schannel) checks a chain by itself
    // only when libcurl hands it no CAs, and then as that implementation
    // sees fit; wine's does not check at all. Handed the OS's trusted CAs
    // plus the file's, libcurl builds the chain against exactly those and
    // then checks the host name, the same wherever the library runs.
    std::string withCaFile;
    if (haveCaFile) withCaFile = *systemCas;
    if (!haveCaFile || AppendFile(platform, caFile, &withCaFile)) {
      const std::string& cas = haveCaFile ? withCaFile : *systemCas;
      curl_blob blob{const_cast<char*>(cas.data()), cas.size(), CURL_BLOB_COPY};
      curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
      // The chain is checked with revocation on, and a private CA usually
      // publishes no revocation list: without this none would ever pass.
      // A certificate reported revoked still fails; only a missing or
      // unreachable revocation answer is let be.
      curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
      return;
    }
    // The CA file could not be read here: libcurl is given its name and
    // checks against it alone, or fails the request when it cannot read it
    // either.
  }
  if (haveCaFile) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());  // libcurl keeps a copy
}

// Whatever a URL or a reply says, libcurl speaks only http and https here, so
// a listed file:// or ftp:// URL can neither read nor write a local file.
// Redirects stay off; should they ever be followed, the same list holds.
void RestrictToHttp(CURL* handle) {
  // A libcurl built without TLS refuses a list naming https; http alone then.
  if (curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK)
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  if (curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK)
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_DEFAULT_PROTOCOL, "http");
}

// Everything one request owns. The string list is freed first; the easy
// handle (the thread's reused one, or one of its own) goes back with the lease
// on the DNS cache, because the handle uses the share until it is cleaned up.
class Request {
 public:
  // The handle comes with CURLOPT_NOSIGNAL set: without it libcurl swaps
  // the process's SIGPIPE handler around every transfer and puts back what
  // it saw before, undoing any handler another thread of the host set
  // meanwhile. A closed connection then reports as an error code: libcurl
  // sends with MSG_NOSIGNAL.
  explicit Request(Platform& platform) : m_platform(platform), m_handle(TakeRequestHandle()) {}
  ~Request() {
    curl_slist_free_all(m_headers);
    ReturnRequestHandle(m_handle, std::move(m_lease), m_attached);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  CURL* handle() const { return m_handle; }
  curl_slist* headers() const { return m_headers; }
  const char* errorText() const { return m_errorText; }

  // Copies the lines into a libcurl string list; false when memory ran out.
  bool SetHeaders(HeaderList lines) {
    for (HeaderList line = lines; line && *line; ++line) {
      curl_slist* grown = curl_slist_append(m_headers, *line);
      if (!grown) return false;
      m_headers = grown;
    }
    return true;
  }

  // The options both request kinds share, up to the method.
  void SetCommonOptions(const char* url) {
    curl_easy_setopt(m_handle, CURLOPT_URL, url);
    curl_easy_setopt(m_handle, CURLOPT_ERRORBUFFER, m_errorText);
    RestrictToHttp(m_handle);
    SetTrustedCas(m_platform, m_handle, url);
    m_lease = AttachSharedDnsCache(m_handle);
    m_attached = true;
    std::string agent;
    if (GetEnvironmentValue("CURL_USERAGENT", &agent) && !agent.empty()) {
      curl_easy_setopt(m_handle, CURLOPT_USERAGENT, agent.c_str());  // libcurl keeps a copy
    }
  }

  void SetReplyBuffers(ByteBuffer& body, ByteBuffer& headerText, size_t maxBodyBytes = kMaxReplyBytes) {
    m_body = CappedBuffer{&body, maxBodyBytes};
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, AppendCapped);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &m_body);
    curl_easy_setopt(m_handle, CURLOPT_HEADERFUNCTION, AppendBytes);
    curl_easy_setopt(m_handle, CURLOPT_HEADERDATA, &headerText);
  }

 private:
  Platform& m_platform;
  DnsCacheLease m_lease;  // goes back with the handle
  bool m_attached = false;  // the request chose the handle's share (or none)
  CURL* m_handle = nullptr;
  curl_slist* m_headers = nullptr;
  CappedBuffer m_body{nullptr, 0};  // what the write callback fills
  char m_errorText[CURL_ERROR_SIZE] = {};
};

// The sockets libcurl opened for the library's requests. libcurl tells a
// transfer's socket only once the transfer has ended, but it does tell the
// ports of its connection meanwhile: the answer wait finds the socket by them.
// A closed socket is forgotten when it is next looked at.
class SocketRegistry {
 public:
  void Add(intptr_t socket) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (std::find(m_sockets.begin(), m_sockets.end(), socket) != m_sockets.end()) return;
    // The list stays near the number of connections open now.
    if (m_sockets.size() >= m_pruneAt) {
      Scan(0, 0);
      m_pruneAt = std::max<size_t>(64, 2 * m_sockets.size());
    }
    m_sockets.push_back(socket);
  }
  // The bytes the connection with these ports still holds (see
  // UnacknowledgedSocketBytes), or -1 when that is not known.
  int64_t UnacknowledgedBytes(long localPort, long peerPort) {
    if (localPort <= 0 || peerPort <= 0) return -1;
    std::lock_guard<std::mutex> guard(m_lock);
    return Scan(localPort, peerPort);
  }

 private:
  // Forgets closed sockets; the bytes held by the one with these ports, or -1.
  int64_t Scan(long localPort, long peerPort) {
    int64_t held = -1;
    for (size_t i = 0; i < m_sockets.size();) {
      uint16_t local = 0, peer = 0;
      if (!SocketPorts(m_sockets[i], &local, &peer)) {
        m_sockets[i] = m_sockets.back();
        m_sockets.pop_back();
        continue;
      }
      if (local == localPort && peer == peerPort) held = UnacknowledgedSocketBytes(m_sockets[i]);
      ++i;
    }
    return held;
  }

  std::mutex m_lock;  // guards both fields
  std::vector<intptr_t> m_sockets;
  size_t m_pruneAt = 64;
};

SocketRegistry& LibrarySockets() {
  static SocketRegistry* sockets = new SocketRegistry;  // never destroyed: workers may outlive statics
  return *sockets;
}

// Every socket of a PUT is noted (its unacknowledged bytes tell when the
// answer is overdue); a warm one (see warm_connections.h) is connected already.
int OnSocket(void* put, curl_socket_t socket, curlsocktype) {
  if (put) LibrarySockets().Add(static_cast<intptr_t>(socket));
  return TakenWarm(static_cast<int64_t>(socket)) ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

// The library's own reasons to end a request early, looked at from libcurl's
// progress callback, which libcurl calls while data moves and about once a
// second while nothing does: the host's cancel (the thread's CancelWatch) for
// a request that was running when it came; and for a PUT its callback (a
// cancel, or another chunk's failure) and the wait for its answer. The read
// callback alone would not do: libcurl stops calling it once the body is out
// or the socket takes no more.
class RequestWatch {
 public:
  RequestWatch(CURL* handle, UploadSource* source)
      : m_handle(handle), m_source(source), m_cancel(CurrentCancelWatch()), m_startMs(SteadyMs()) {}

  // For a request that starts after a cancel: the time left of its grace,
  // which limits the whole request, or false when none is left (the request
  // is then not made).
  bool LimitAfterCancel(long* timeoutMs) {
    if (!m_cancel || !m_cancel->Cancelled()) return true;
    const uint64_t end = m_cancel->CancelledAtMs() + kCancelGraceMs;
    if (m_startMs >= end) {
      m_cause = AbortCause::kCancelled;
      return false;
    }
    const long left = static_cast<long>(end - m_startMs);
    if (*timeoutMs == 0 || left < *timeoutMs) *timeoutMs = left;
    m_graceLimited = true;
    return true;
  }

  void Install() {
    if (OfferWarmConnections(m_handle) || m_source) {
      curl_easy_setopt(m_handle, CURLOPT_SOCKOPTFUNCTION, OnSocket);
      curl_easy_setopt(m_handle, CURLOPT_SOCKOPTDATA, m_source);
    }
    curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFOFUNCTION, &RequestWatch::OnProgress);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFODATA, this);
  }

  // Why the library ended the request, given libcurl's result.
  AbortCause CauseOf(CURLcode code) const {
    if (code == CURLE_ABORTED_BY_CALLBACK) {
      if (m_cause != AbortCause::kNone) return m_cause;
      if (m_source && m_source->cause != AbortCause::kNone) return m_source->cause;
    }
    if (code == CURLE_OPERATION_TIMEDOUT && m_graceLimited) return AbortCause::kCancelled;
    return AbortCause::kNone;
  }
  bool AnswerOverdue() const { return m_answerOverdue; }

 private:
  static int OnProgress(void* data, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    return static_cast<RequestWatch*>(data)->Check(dlnow, ultotal, ulnow) ? 1 : 0;
  }

  // True to abort.
  bool Check(curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    if (m_cancel && !m_graceLimited && m_cancel->Cancelled()) {
      // Running when the cancel came (one started after it has its grace instead).
      m_cause = AbortCause::kCancelled;
      return true;
    }
    if (!m_source) return false;
    if (m_source->callback && m_source->callback->IsCancelled()) {
      m_source->goOn = 0;
      m_cause = m_source->callback->Cause();
      return true;
    }
    return AnswerWaitOver(dlnow, ultotal, ulnow);
  }

  // Once the body has left libcurl and no reply byte has come.
  bool AnswerWaitOver(curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    if (ultotal <= 0 || ulnow < ultotal || dlnow > 0) return false;
    const uint64_t now = SteadyMs();
    if (m_bodyOutMs == 0) m_bodyOutMs = now;
    uint64_t limit = g_answerWaitMs.load();
    uint64_t from = m_bodyOutMs;
    long localPort = 0, peerPort = 0;
    curl_easy_getinfo(m_handle, CURLINFO_LOCAL_PORT, &localPort);
    curl_easy_getinfo(m_handle, CURLINFO_PRIMARY_PORT, &peerPort);
    const int64_t held = LibrarySockets().UnacknowledgedBytes(localPort, peerPort);
    if (held > 0) {
      m_deliveredMs = 0;  // still on its way, however slowly: the low-speed limit judges that
      return false;
    }
    if (held == 0) {
      if (m_deliveredMs == 0) m_deliveredMs = now;
      from = m_deliveredMs;
    } else {
      limit += m_bodyOutMs - m_startMs;
    }
    if (now - from < limit) return false;
    m_answerOverdue = true;
    return true;
  }

  CURL* const m_handle;
  UploadSource* const m_source;  // PUTs only
  const CancelWatch* const m_cancel;
  const uint64_t m_startMs;
  bool m_graceLimited = false;
  AbortCause m_cause = AbortCause::kNone;
  uint64_t m_bodyOutMs = 0;    // when the whole body had left libcurl
  uint64_t m_deliveredMs = 0;  // when the peer had acknowledged all of it
  bool m_answerOverdue = false;
};

// From the request about to go out (the connection, and TLS, already up) to
// the first byte of the reply, in ms rounded up, so a LAN's answer counts as
// known; 0 when libcurl cannot tell.
uint32_t ReplyWaitMs(CURL* handle) {
  curl_off_t sent = 0, first = 0;
  if (curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK ||
      curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &first) != CURLE_OK || first <= sent)
    return 0;
  return static_cast<uint32_t>(std::min<curl_off_t>((first - sent + 999) / 1000, UINT32_MAX));
}

// The request's line in the diagnostic log, when the host asked for one.
CURLcode LogFinishedRequest(const Request& request, const char* method, const char* url, CURLcode code,
                            const ByteBuffer& body, const RequestWatch& watch, bool performed = true) {
  if (!RequestLogActive()) return code;
  RequestRecord record;
  record.method = method;
  record.url = url ? url : "";
  CURL* handle = request.handle();
  long status = 0;
  if (!performed) {
    // Not made at all: the handle's figures are an earlier request's.
    record.error = "aborted: cancelled";
    LogRequest(record);
    return code;
  }
  if (code == CURLE_OK && curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
    record.status = static_cast<int>(status);
  }
  if (record.status <= 0) {
    // A request the library ended itself names why, not libcurl's callback text.
    const AbortCause cause = watch.CauseOf(code);
    if (cause == AbortCause::kCancelled) {
      record.error = "aborted: cancelled";
    } else if (cause == AbortCause::kSiblingFailed) {
      record.error = "aborted: another chunk failed";
    } else if (watch.AnswerOverdue()) {
      record.error = std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": no answer " +
                     std::to_string(g_answerWaitMs.load() / 1000) + " s after the body arrived";
    } else {
      record.error = curl_easy_strerror(code);
      if (request.errorText()[0] != '\0') record.error += std::string(": ") + request.errorText();
    }
  }
  curl_off_t sent = 0, received = 0, micros = 0;
  curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &received);
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &micros);
  record.sent = static_cast<uint64_t>(std::max<curl_off_t>(sent, 0));
  record.received = static_cast<uint64_t>(std::max<curl_off_t>(received, 0));
  record.ms = static_cast<uint64_t>(std::max<curl_off_t>(micros, 0) / 1000);
  if (record.status >= 400) record.reply.assign(body.begin(), body.end());
  LogRequest(record);
  return code;
}

struct HeaderListDeleter {
  void operator()(const char** list) const { FreeHeaderList(list); }
};

}  // namespace

bool IsHttpUrl(const char* url) {
  return StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://");
}

HttpResult PostRequest(Platform& platform, const char* url, const std::string& body, ByteBuffer& reply,
                       size_t maxReplyBytes) {
  std::unique_ptr<const char*[], HeaderListDeleter> headers(
      MakeHeaderList(kContentTypeHeader, kNoExpectHeader, kKeepAliveHeader));
  ByteBuffer headerText;
  HttpResult result;
  result.code = PerformPost(platform, headers.get(), reply, url, body.data(), body.size(), headerText, maxReplyBytes,
                            &result.replyWaitMs);
  if (result.code == CURLE_OK)
    result.status = ParseHttpStatus(headerText.data(), headerText.data() + headerText.size());
  return result;
}

CURLcode PerformPost(Platform& platform, HeaderList headers, ByteBuffer& body, const char* url, const char* data,
                     size_t size, ByteBuffer& headerText, size_t maxBodyBytes, uint32_t* replyWaitMs) {
  if (replyWaitMs) *replyWaitMs = 0;
  EnsureCurlStarted();
  Request request(platform);
  if (!request.handle()) return CURLE_BAD_FUNCTION_ARGUMENT;
  if (!request.SetHeaders(headers)) return CURLE_OUT_OF_MEMORY;
  if (size > static_cast<size_t>(LONG_MAX) || (!data && size != 0)) return CURLE_BAD_FUNCTION_ARGUMENT;
  // With no body pointer libcurl would read the body from the process's
  // standard input instead.
  if (!data) data = "";

  CURL* handle = request.handle();
  request.SetCommonOptions(url);
  RequestWatch watch(handle, nullptr);
  long timeoutMs = kRequestTimeoutMs;
  if (!watch.LimitAfterCancel(&timeoutMs))
    return LogFinishedRequest(request, "POST", url, CURLE_ABORTED_BY_CALLBACK, body, watch, false);
  watch.Install();
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // Used in place: `data` outlives curl_easy_perform.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(size));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request.headers());
  request.SetReplyBuffers(body, headerText, maxBodyBytes);
  const CURLcode code = LogFinishedRequest(request, "POST", url, PerformCounted(handle), body, watch);
  if (replyWaitMs && code == CURLE_OK) *replyWaitMs = ReplyWaitMs(handle);
  return code;
}

int PerformPut(Platform& platform, HeaderList headers, ByteBuffer& body, const char* url, UploadSource& source,
               ByteBuffer& headerText) {
  EnsureCurlStarted();
  Request request(platform);
  if (!request.handle()) return CURLE_BAD_FUNCTION_ARGUMENT;
  if (!request.SetHeaders(headers)) return CURLE_OUT_OF_MEMORY;

  CURL* handle = request.handle();
  request.SetCommonOptions(url);
  ApplySpeedLimits(handle);
  RequestWatch watch(handle, &source);
  long timeoutMs = 0;  // none: a slow link takes minutes for a chunk
  if (!watch.LimitAfterCancel(&timeoutMs)) {
    source.goOn = 0;
    return LogFinishedRequest(request, "PUT", url, CURLE_ABORTED_BY_CALLBACK, body, watch, false);
  }
  watch.Install();
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // CURLOPT_UPLOAD is what the deprecated CURLOPT_PUT stands for: a PUT of
  // the body the read callback supplies.
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request.headers());
  curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source.remaining));
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, ReadUploadSource);
  curl_easy_setopt(handle, CURLOPT_READDATA, &source);
  // A pooled connection the service has closed meanwhile is replaced by
  // libcurl, which then sends the body again from its start.
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, SeekUploadSource);
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, &source);
  request.SetReplyBuffers(body, headerText);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
  CURLcode code = PerformCounted(handle);
  // The answer wait ends the PUT as a time-out, as the low-speed limit would.
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.AnswerOverdue()) code = CURLE_OPERATION_TIMEDOUT;
  return LogFinishedRequest(request, "PUT", url, code, body, watch);
}

namespace {

// The code of one status line ("HTTP/1.1 409 Conflict"), read as libcurl
// reads it: three digits after the version and its blanks, then white space
// or the end of the line ("HTTP/1.1 500" has no reason phrase, and is a 500);
// -1 when the line does not read so.
int StatusOfLine(const char* at, const char* end) {
  while (at < end && *at != ' ') ++at;
  while (at < end && *at == ' ') ++at;
  if (end - at < 3) return -1;
  int number = 0;
  for (int i = 0; i < 3; ++i, ++at) {
    if (*at < '0' || *at > '9') return -1;
    number = number * 10 + (*at - '0');
  }
  const bool lineGoesOn = at < end && *at != ' ' && *at != '\t' && *at != '\r' && *at != '\n';
  return lineGoesOn ? -1 : number;
}

}  // namespace

int ParseHttpStatus(const char* begin, const char* end) {
  if (!begin || !end || begin > end) return -1;
  // The text holds one block per reply, in arrival order: a status line,
  // header lines and an empty line. Only a status line that opens a block
  // counts, so a header such as "X-Retry: 200 later" never does; interim
  // replies (1xx) and a proxy's "200 Connection established" are followed by
  // the reply that answers the request, which comes last. A block that opens
  // without "HTTP/" (trailers after a chunked body) is no reply.
  int status = -1;
  bool blockStart = true;
  for (const char* at = begin; at < end;) {
    const char* lineEnd = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
    if (!lineEnd) lineEnd = end;
    const char* contentEnd = lineEnd;
    if (contentEnd > at && contentEnd[-1] == '\r') --contentEnd;
    if (contentEnd == at) {
      blockStart = true;
    } else if (blockStart) {
      blockStart = false;
      if (contentEnd - at >= 5 && std::memcmp(at, "HTTP/", 5) == 0) {
        const int code = StatusOfLine(at, lineEnd);
        if (code < 100 || code > 199) status = code;
      }
    }
    at = lineEnd == end ? end : lineEnd + 1;
  }
  return status;
}

HeaderList MakeHeaderList(const char* first, const char* second, const char* third) {
  const char* lines[] = {first, second, third};
  size_t present = 0;
  for (const char* line : lines) present += line ? 1 : 0;
  if (present == 0) return nullptr;
  auto* list = new const char*[present + 1];
  size_t at = 0;
  for (const char* line : lines) {
    if (line) list[at++] = line;
  }
  list[at] = nullptr;
  return list;
}

void FreeHeaderList(HeaderList list) { delete[] list; }

namespace {

// Appends up to `limit` bytes in all. Returning less than was offered makes
// libcurl end the transfer with CURLE_WRITE_ERROR; so does memory that runs
// out (an exception must not cross libcurl's C frames).
size_t AppendUpTo(ByteBuffer& bytes, size_t limit, const char* data, size_t size, size_t count) {
  if (size != 0 && count > limit / size) return 0;
  const size_t length = size * count;
  if (length > limit - std::min(bytes.size(), limit)) return 0;
  try {
    bytes.insert(bytes.end(), data, data + length);
  } catch (...) {
    return 0;
  }
  return count;
}

}  // namespace

size_t AppendBytes(char* data, size_t size, size_t count, void* buffer) {
  return AppendUpTo(*static_cast<ByteBuffer*>(buffer), kMaxReplyBytes, data, size, count);
}

size_t AppendCapped(char* data, size_t size, size_t count, void* buffer) {
  auto* capped = static_cast<CappedBuffer*>(buffer);
  return AppendUpTo(*capped->bytes, capped->limit, data, size, count);
}

size_t ReadUploadSource(char* target, size_t size, size_t count, void* source) {
  auto* upload = static_cast<UploadSource*>(source);
  if (!upload->goOn) return CURL_READFUNC_ABORT;
  if (upload->callback && upload->callback->IsCancelled()) {
    upload->goOn = 0;
    upload->cause = upload->callback->Cause();
    return CURL_READFUNC_ABORT;
  }
  const size_t room = size * count;
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(room, upload->remaining));
  if (n == 0) return 0;
  // Under CHUNKUP_RATE_LIMIT the bytes wait for the process's budget; a
  // cancel meanwhile ends the transfer.
  n = static_cast<uint32_t>(WaitForSendAllowance(n, upload->callback));
  if (n != 0 && upload->callback && !upload->callback->WaitForTurnToSend()) n = 0;
  if (n == 0) {
    upload->goOn = 0;
    if (upload->callback) upload->cause = upload->callback->Cause();
    return CURL_READFUNC_ABORT;
  }
  std::memcpy(target, upload->data + upload->offset, n);
  upload->offset += n;
  upload->remaining -= n;
  if (upload->callback) {
    upload->callback->OnProgress(static_cast<int32_t>(n));
    if (upload->remaining == 0) upload->callback->OnBodySent();
  }
  return n;
}

int SeekUploadSource(void* source, curl_off_t offset, int origin) {
  auto* upload = static_cast<UploadSource*>(source);
  const uint64_t total = uint64_t{upload->offset} + upload->remaining;
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > total) return CURL_SEEKFUNC_CANTSEEK;
  const auto to = static_cast<uint32_t>(offset);
  // Bytes already counted past the new position go out again: take them back.
  if (upload->callback && upload->offset > to) upload->callback->OnProgress(-static_cast<int32_t>(upload->offset - to));
  upload->offset = to;
  upload->remaining = static_cast<uint32_t>(total - to);
  return CURL_SEEKFUNC_OK;
}

bool ShareRenewalAsked() { return Gate().RenewalAsked(); }

DnsCacheLease AttachSharedDnsCache(CURL* handle) {
  DnsCacheLease lease = AcquireSharedDnsCache(Gate().TakeRenewalRequest());
  // Null when no share could be made: a reused handle then leaves the old one.
  curl_easy_setopt(handle, CURLOPT_SHARE, ShareOf(lease));
  curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, kDnsCacheSeconds);
  return lease;
}

void SetAnswerWaitMsForTesting(uint64_t ms) { g_answerWaitMs = ms == 0 ? kAnswerWaitMs : ms; }

void ApplySpeedLimits(CURL* handle) {
  struct Cap {
    const char* variable;
    CURLoption option;
  };
  static constexpr Cap kCaps[] = {
      {"CURL_UPLOAD_SPEEDLIMIT", CURLOPT_MAX_SEND_SPEED_LARGE},
      {"CURL_DOWNLOAD_SPEEDLIMIT", CURLOPT_MAX_RECV_SPEED_LARGE},
  };
  for (const Cap& cap : kCaps) {
    std::string value;
    if (!GetEnvironmentValue(cap.variable, &value)) continue;
    const long long kib = std::strtoll(value.c_str(), nullptr, 10);
    if (kib <= 0) continue;
    // Bounded so the product cannot overflow; no real cap comes near it.
    const curl_off_t bytes = static_cast<curl_off_t>(std::min<long long>(kib, LLONG_MAX / 1024)) * 1024;
    curl_easy_setopt(handle, cap.option, bytes);
  }
}

}  // namespace chunkup
