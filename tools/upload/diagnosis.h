// Why an upload ended without a result URL: in words a user can act on, as
// an exit-status kind, and whether another try can help.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/exit_codes.h"
#include "tools/service_address.h"
#include "tools/upload/request_log.h"

namespace chunkup::cli {

// How a plain TCP connect to the service went, asked after an upload failed
// without a more precise state, so the message can name the likely cause.
enum class Reachability { kNotChecked, kConnected, kRefused, kUnresolved, kUnreachable };

// Whether a TCP connection to the service can be made at all (3 s at most).
Reachability ProbeService(const ServiceAddress& address);

struct FailureFacts {
  int32_t state = 0;        // UPLOAD_STATE_* of the finished upload
  bool cancelled = false;   // stopped by Ctrl-C
  std::string service;      // "host:port" the library talked to
  bool https = false;
  Reachability reach = Reachability::kNotChecked;
  std::string fileError;    // why the file cannot be read now; empty when it can
  std::optional<LogLine> lastFailure;  // from the request log, when there is one
  int tries = 1;            // whole-file attempts made
};

// Why an upload ended without a result URL, in words a user can act on.
std::string FailureReason(const FailureFacts& facts);

// Which exit-status kind a failed upload belongs to.
Outcome FailureOutcome(const FailureFacts& facts);

// The service's answer when a chunk's bytes no longer hash to the key the
// prepare gave: the file changed between hashing and sending.
bool FileChanged(const LogLine& line);

// Whether another try of a whole file can end otherwise: connection refused
// or reset, time-outs, 408, 429, 5xx and a file that changed can pass; TLS
// against a plain port, an untrusted certificate and other 4xx cannot.
// `state` is the UPLOAD_STATE_* the try ended in; `lastFailure` the log's word
// on it, when the log has one yet.
bool WorthAnotherTry(int32_t state, const std::optional<LogLine>& lastFailure);

}  // namespace chunkup::cli
