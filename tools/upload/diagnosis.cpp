/*
 * Turns what is known about a failed upload into a one-line reason, an outcome class and a
 * decision on whether to try again. FailureFacts carries the library's final state, the last
 * failed request from the request log when there is one, a local file error, a cancel flag and a
 * probe result. FailureReasonOnce checks these in a fixed order: cancellation, the local file, the
 * logged request, then the state, so the most specific source wins. FailureOutcome and
 * WorthAnotherTry follow the same order. ProbeService gives the Reachability that lets a bare
 * "failed" state be explained.
 */
#include "tools/upload/diagnosis.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chunkup.h"
#include "tools/output/text.h"

namespace chunkup::cli {
namespace {

constexpr int kProbeTimeoutMs = 3000;

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// "the prepare request", "chunk PUT (attempt 3)", ...
std::string RequestName(const LogLine& line) {
  // Requests the log can classify get a plain name; the others fall back to the method and the
  // printable URL.
  switch (KindOf(line)) {
    case RequestKind::kPrepare: return "the prepare request";
    case RequestKind::kCommit: return "the commit";
    case RequestKind::kChunk: return "a chunk PUT (attempt " + std::to_string(line.attempt) + " of 6)";
    case RequestKind::kReport: return "a report";
    case RequestKind::kOther: break;
  }
  return line.method + " " + Printable(line.url);
}

// The TLS handshake met a plain-HTTP answer: no later try can pass.
bool PlainPortForTls(const std::string& error) {
  // These texts appear when the client reads a plain-HTTP reply as a TLS record.
  return Contains(error, "wrong version number") || Contains(error, "packet length too long");
}

std::string FailureReasonOnce(const FailureFacts& facts) {
  const std::string& service = facts.service;
  if (facts.cancelled) return "cancelled before the upload finished";
  if (!facts.fileError.empty()) return "file unreadable: " + facts.fileError;
  if (facts.lastFailure) {
    // The request log says which request failed and how.
    const LogLine& line = *facts.lastFailure;
    ServiceAddress address;
    // The host comes from the failed request's own URL when that URL parses, so the message names
    // the host the request went to. Otherwise the configured service is named.
    const std::string host = ParseServiceAddress(line.url, &address) ? address.HostPort() : service;
    const std::string what = RequestName(line);
    const std::string& error = line.error;
    // A changed file is tested before the status, because it also arrives with an error status and
    // needs its own wording.
    if (FileChanged(line)) {
      return "changed while uploading (a chunk no longer matched what was read before it was sent)";
    }
    if (line.status >= 400) {
      const std::string message = ServiceMessage(line.reply);
      return "the service at " + host + " answered " + std::to_string(line.status) + " to " + what +
             (message.empty() ? std::string() : ": " + message);
    }
    if (line.status == 0 && !error.empty()) {
      if (Contains(error, "Timeout was reached") || Contains(error, "timed out")) {
        // line.ms is rounded to the nearest second: 30400 ms shows as 30 s and 30500 ms as 31 s.
        return "time-out: " + host + " did not answer " + what + " within " + std::to_string((line.ms + 500) / 1000) +
               " s";
      }
      if (PlainPortForTls(error)) {
        return host + " does not speak HTTPS on that port (the TLS handshake got a plain answer); try http://";
      }
      if (Contains(error, "certificate")) {
        return "the certificate of " + host + " was not accepted (" + Printable(error) +
               "); a private CA goes in CHUNKUP_CA_FILE";
      }
      if (Contains(error, "Connection refused")) return "connection refused to " + host + " (is the service running there?)";
      if (Contains(error, "Could not resolve")) return "cannot resolve the host name of " + host;
      // A connect failure with no specific cause falls through to the state switch, so the probe
      // can name the cause. Any other transport error is reported as the library gave it.
      if (!Contains(error, "Failed to connect") && !Contains(error, "Couldn't connect")) {
        return what + " to " + host + " failed: " + Printable(error);
      }
      // Connecting failed some other way: the probe below tells more.
    }
  }
  switch (facts.state) {
    case UPLOAD_STATE_TIMEOUT:
      return "time-out: " + service + " did not answer in time (the library waits 30 seconds per request)";
    case UPLOAD_STATE_REFUSED:
      return "the file service at " + service +
             " answered with an HTTP error status (4xx or 5xx); the service's log says which and why";
    case UPLOAD_STATE_TRANSFER_FAILED:
      return "a chunk did not reach " + service +
             " whole on its last attempt (the connection broke mid-chunk, or the file changed while it was read)";
    case UPLOAD_STATE_FAILED:
      // Only the bare failed state uses the probe; kNotChecked gets the generic wording below.
      switch (facts.reach) {
        case Reachability::kRefused:
          return "connection refused to " + service + " (is the service running there?)";
        case Reachability::kUnresolved:
          return "cannot resolve the host name of " + service;
        case Reachability::kUnreachable:
          return "cannot connect to " + service + " (no route, or no answer to the connection attempt)";
        case Reachability::kConnected:
          // The connection opened, so over HTTPS the failure most likely came during or after the
          // TLS handshake.
          if (facts.https) {
            return "the HTTPS exchange with " + service +
                   " failed: most often its certificate is not trusted or names another host (a private CA "
                   "goes in CHUNKUP_CA_FILE)";
          }
          return "the exchange with " + service + " failed (the connection broke, or the answer was not HTTP)";
        case Reachability::kNotChecked:
          break;
      }
      return "the upload to " + service + " failed (network error or an answer the library could not use)";
    default:
      // The library ends a read failure or a reply it could not use with
      // no result URL but no failure state.
      return "the upload ended without a result URL (the file may have changed or become unreadable while "
             "it was read, or the service's answer lacked a URL)";
  }
}
}  // namespace

std::string FailureReason(const FailureFacts& facts) {
  std::string reason = FailureReasonOnce(facts);
  // The count of tries is added only when there was more than one and the run was not cancelled,
  // e.g. "... (3 tries)".
  if (facts.tries > 1 && !facts.cancelled) reason += " (" + std::to_string(facts.tries) + " tries)";
  return reason;
}

bool FileChanged(const LogLine& line) {
  // A changed file is recognised only by the service's reply text on an error status.
  return line.status >= 400 && Contains(line.reply, "does not match its key");
}

Outcome FailureOutcome(const FailureFacts& facts) {
  if (facts.cancelled) return Outcome::kInterrupted;
  if (!facts.fileError.empty()) return Outcome::kLocalFile;
  if (facts.lastFailure) {
    const LogLine& line = *facts.lastFailure;
    if (FileChanged(line)) return Outcome::kLocalFile;
    // A 4xx means the service refused the request itself. 408 and 429 are about timing and, like
    // 5xx, count as service problems.
    if (line.status >= 400 && line.status < 500 && line.status != 408 && line.status != 429) return Outcome::kRefused;
    // Any other logged status, or a transport error, is on the service's side. A log line with
    // neither leaves the decision to the state.
    if (line.status != 0 || !line.error.empty()) return Outcome::kService;
  }
  return facts.state == UPLOAD_STATE_REFUSED ? Outcome::kRefused : Outcome::kService;
}

bool WorthAnotherTry(int32_t state, const std::optional<LogLine>& lastFailure) {
  if (lastFailure) {
    const LogLine& line = *lastFailure;
    // Checked first: a changed file earns another try even though it arrives with an error status.
    if (FileChanged(line)) return true;
    // Other 4xx statuses would be refused again; only 408 and 429 are worth another try.
    if (line.status >= 400 && line.status < 500) return line.status == 408 || line.status == 429;
    // A TLS handshake against a plain port, or a rejected certificate, fails the same way on every
    // try.
    if (line.status == 0 && (PlainPortForTls(line.error) || Contains(line.error, "certificate"))) return false;
  }
  switch (state) {
    case UPLOAD_STATE_TIMEOUT:
    case UPLOAD_STATE_FAILED:
    case UPLOAD_STATE_TRANSFER_FAILED:
    case UPLOAD_STATE_REFUSED:
      return true;
    // Any state not listed above, including success, gets no further try.
    default:
      return false;
  }
}

// The library reports "failed" alike for a refused connection, an unknown
// host and a rejected certificate, and the user needs to know which.
Reachability ProbeService(const ServiceAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found) != 0 || !found) {
    return Reachability::kUnresolved;
  }
  Reachability result = Reachability::kUnreachable;
  // Tries each resolved address in turn until one connects. A refusal is remembered, later
  // addresses still get a try, and a later unreachable one does not replace the refusal.
  for (addrinfo* a = found; a && result != Reachability::kConnected; a = a->ai_next) {
    // Non-blocking, so each connect is bounded by poll's 3 s timeout rather than the system's
    // connect timeout.
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // poll returning 1 means the attempt finished; SO_ERROR then holds its result, 0 on
        // success.
        if (poll(&p, 1, kProbeTimeoutMs) == 1) {
          socklen_t length = sizeof error;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        } else {
          error = ETIMEDOUT;
        }
      }
    }
    // The socket only shows whether a connection could open, so it is closed at once.
    close(fd);
    if (error == 0) {
      result = Reachability::kConnected;
    } else if (error == ECONNREFUSED) {
      result = Reachability::kRefused;
    }
  }
  freeaddrinfo(found);
  return result;
}

}  // namespace chunkup::cli
