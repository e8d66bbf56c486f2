#pragma once

#include <cstdint>

namespace chunkup {

// Why the library ended a request of its own accord; the request log names it.
enum class AbortCause { kNone, kCancelled, kSiblingFailed };

// What a chunk PUT needs of whoever sends it: a place to count the bytes
// libcurl has taken (a negative count takes bytes back), and whether to abort.
// Both run inside libcurl's callbacks, so neither may throw.
class ITskCallBack {
 public:
  virtual int32_t OnProgress(int32_t count) = 0;
  virtual bool IsCancelled() = 0;
  // Why IsCancelled answered true: the host's cancel unless told otherwise.
  virtual AbortCause Cause() { return AbortCause::kCancelled; }

 protected:
  ~ITskCallBack() = default;
};

}  // namespace chunkup
