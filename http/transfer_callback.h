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
  // Before each piece of a PUT's body goes out: may hold it until the PUT's
  // turn to send comes (waiting in short slices, so a cancel still ends it);
  // false ends the PUT as IsCancelled does.
  virtual bool WaitForTurnToSend() { return true; }
  // The last byte of the PUT's body has been handed to the connection.
  virtual void OnBodySent() {}

 protected:
  ~ITskCallBack() = default;
};

}  // namespace chunkup
