// The diagnostic request log a host opts into with CHUNKUP_LOG=FILE: every
// request of a task started while it is set appends one line to FILE. Off
// unless asked for; the library writes nothing anywhere else.
//
// A line, fields separated by single spaces, the message last:
//   2026-12-11T17:50:01.234Z task=3 attempt=1 PUT http://host/chunks/k status=200 sent=4194304 received=2 ms=35
//   ... POST http://host/anonymous/prepare_put error="Couldn't connect to server: ..." sent=0 received=0 ms=1
//   ... POST http://host/anonymous/commit_put status=503 sent=80 received=31 ms=4 reply="{\"error\":\"...\"}"
// The address never carries a user name, password or query (chunk addresses
// may hold tokens); bytes that could break the line are percent-escaped in
// it. `error` is libcurl's text for a request without a reply; `reply` is the
// start of the body of a reply with status 400 or more, the service's own
// words.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace chunkup {

// Where one task's requests are logged; no file means no log.
struct RequestLogTarget {
  FilePath file;
  uint32_t taskId = 0;
  bool enabled = false;

  // CHUNKUP_LOG as the environment has it now: set and not empty enables it.
  static RequestLogTarget FromEnvironment(Platform& platform, uint32_t taskId);
};

// Requests made on this thread while the scope lives are logged to `target`
// (null or disabled: not logged). Scopes nest; the previous one comes back.
class RequestLogScope {
 public:
  explicit RequestLogScope(const RequestLogTarget* target);
  ~RequestLogScope();
  RequestLogScope(const RequestLogScope&) = delete;
  RequestLogScope& operator=(const RequestLogScope&) = delete;

 private:
  const RequestLogTarget* m_previous;
  int m_previousAttempt;
};

// The attempt number the next requests on this thread are logged with (1
// outside any chunk loop).
class RequestAttemptScope {
 public:
  explicit RequestAttemptScope(int attempt);
  ~RequestAttemptScope();
  RequestAttemptScope(const RequestAttemptScope&) = delete;
  RequestAttemptScope& operator=(const RequestAttemptScope&) = delete;

 private:
  int m_previous;
};

// The target of this thread, for a worker thread that makes requests on the
// task's behalf to install in its own RequestLogScope. Null when none.
const RequestLogTarget* CurrentRequestLog();

// How one request ended, as the transport saw it.
struct RequestRecord {
  const char* method = "";
  std::string url;
  int status = 0;     // 0: no reply
  std::string error;  // libcurl's text when the request failed
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t ms = 0;
  std::string reply;  // body of a reply with status >= 400
};

// Whether a request on this thread would be logged; lets the transport skip
// gathering a record when no one asked.
bool RequestLogActive();
// Appends the line for `record` when this thread's requests are logged. A log
// that cannot be written loses the line and nothing else.
void LogRequest(const RequestRecord& record);

// The line (with its line feed) for `record`; `unixMs` is the wall-clock time.
std::string FormatRequestLine(const RequestRecord& record, uint32_t taskId, int attempt, int64_t unixMs);

}  // namespace chunkup
