// Where tests reach into the routes: forced replies, delays, counters. A
// service for people runs with NoHooks, whose every answer is "carry on".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace chunkup::service {

class Hooks {
 public:
  enum class Exchange { kPrepare, kCommit };
  // A reply to send instead of the real one.
  struct Forced {
    int status = 200;
    std::string body;
  };
  // What a chunk PUT is made to do.
  struct PutFault {
    bool dropConnection = false;   // take half the body, then drop the connection
    std::optional<int> status;     // answer this, storing nothing
    int unreadMs = 0;              // leave the body unread this long first
    int holdMs = 0;                // once the chunk is stored, hold the answer this long
  };

  virtual ~Hooks() = default;
  // A prepare or commit body arrived (whole or not).
  virtual std::optional<Forced> OnExchange(Exchange, const std::string& /*body*/) { return std::nullopt; }
  // A chunk PUT's request line arrived; index when it named one, else its key.
  virtual PutFault OnPut(const std::string& /*key*/, std::optional<int64_t> /*index*/) { return {}; }
  virtual void OnPutEnd() {}
  virtual void OnPutStored() {}
  // A report arrived: the status to refuse it with, if any.
  virtual std::optional<int> OnReport() { return std::nullopt; }
  // Holds a protocol reply back (until the service stops).
  virtual void Delay() {}
  // Waits `ms`, or less when the service stops or the test controls are reset.
  virtual void Hold(int /*ms*/) {}
  // Listing and deleting treat loopback clients as remote.
  virtual bool LoopbackIsRemote() { return false; }
  // Every reply ends its connection.
  virtual bool CloseEveryConnection() { return false; }
  // Loopback clients count against the per-address connection cap.
  virtual bool LimitLoopback() { return false; }
};

using NoHooks = Hooks;

}  // namespace chunkup::service
