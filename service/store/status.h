// One vocabulary for what every store call did. Routes turn it into HTTP;
// backends turn their own errors (SQLite codes, errno, a server's answer)
// into it, and nothing else crosses the seam.
#pragma once

namespace chunkup::service::store {

enum class Status {
  kOk,
  kNotFound,   // no such record or chunk; nothing was changed
  kFull,       // the store has no room for the write; nothing was written
  kOverLimit,  // a per-client bound would be passed; nothing was written
  kFailed,     // any other failure; what was asked may or may not have happened
};

}  // namespace chunkup::service::store
