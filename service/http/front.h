// The HTTP front: accepts connections, reads request heads and bodies within
// fixed limits, and hands each whole request to a route's handler on a worker
// thread. Every client is bounded by construction:
// - a connection costs a descriptor and its buffers (kConnectionMemory) and no
//   thread while it idles, sends slowly, or waits for memory;
// - a head must be whole within the head deadline and fit in kMaxHead;
// - a body is read only for a route that takes one, up to that route's limit,
//   at no less than the minimum rate, into memory charged against one budget
//   shared by all bodies;
// - one address holds a bounded number of connections, and all addresses
//   together a bounded number.
// libmicrohttpd does the HTTP work (heads, chunked bodies, keep-alive, TLS
// through GnuTLS) on a few event threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "service/http/router.h"
#include "service/http/request_rules.h"

namespace chunkup::service::http {

// What one connection may take (libmicrohttpd's per-connection pool: its
// head, and its read and write buffers, which grow into what the head left;
// large reads keep a fast body's system calls few). Pages are mapped as they
// are used: an idle connection takes a few KiB of it.
inline constexpr size_t kConnectionMemory = 256u << 10;
// A request target longer than this is refused with 414, a head (request
// line and header lines) longer with 431.
inline constexpr size_t kMaxHead = 32u << 10;
// Header lines one request may carry.
inline constexpr size_t kMaxHeaderLines = 100;
// A streamed body gets a handler thread once this much of it has arrived (a
// client that sends a byte now and then never holds one; one that stalls
// later is cut off by the minimum rate); no more is queued for it, and once
// it has taken what was, the event thread gives it each read. kStreamWindow
// is what such a body is charged, and the most ever queued.
inline constexpr size_t kStreamStart = 256u << 10;
inline constexpr size_t kStreamWindow = 1u << 20;
// Pieces a body is handed to its handler in.
inline constexpr size_t kBodyStep = 256u << 10;
// Pieces of streamed bodies kept for the next ones, at most (and at most the
// body memory).
inline constexpr size_t kKeptPieces = 32u << 20;
// A body takes its whole share of the memory budget when its first byte
// arrives: its length (the route's limit when it is chunked), twice that for
// a document (the handler keeps a copy), kStreamWindow for a streamed one. It
// waits, unread and holding nothing, until the share is free. Bodies up to
// kSmallBody draw on a reserve of their own, a sixteenth of the budget.
inline constexpr size_t kSmallBody = 64u << 10;
// How much of a chunked body past its route's limit is read and dropped so
// that the 413 can be sent; past that the connection ends without it.
inline constexpr size_t kDrainAfterLimit = 1u << 20;
// A reply from a provider is sent in blocks of this size.
inline constexpr size_t kReplyBlock = 64u << 10;
// How long a connection may go without any progress while a body arrives or
// a reply is sent.
inline constexpr unsigned kIdleSeconds = 30;

struct FrontOptions {
  std::string tlsCertFile, tlsKeyFile;  // both empty: plain HTTP
  int64_t headTimeoutMs = 10000;
  int64_t keepAliveMs = 5000;           // idle time between requests, before the next head's deadline
  int maxConnectionsPerAddress = 32;
  int maxConnections = 1000;
  size_t bodyMemory = 256u << 20;
  size_t minBodyRate = 16u << 10;       // bytes per second, after headTimeoutMs of grace
  size_t handlerThreads = 64;  // and as many for streamed bodies
  size_t documentThreads = 2;
  int eventThreads = 2;
};

struct FrontHooks {
  // True when this client address counts against the per-address share.
  std::function<bool(const std::string& address)> limited;
  // A refusal for a request before its route and body (the Host check).
  std::function<std::optional<Refusal>(const httplib::Request&)> screen;
  // Last word on every reply, the front's own refusals included.
  std::function<void(const httplib::Request&, httplib::Response&)> finish;
  std::function<void(const httplib::Request&, const httplib::Response&)> log;
  std::atomic<int64_t>* accepted = nullptr;  // TCP connections accepted
  std::atomic<int64_t>* open = nullptr;      // connections open now
};

class Front {
 public:
  Front(const Router& router, FrontOptions options, FrontHooks hooks);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // False when the TLS certificate and key cannot be used.
  bool Valid() const;
  bool Tls() const;
  // Serves on the bound, listening socket (which it then owns) until Stop;
  // false with a message when serving could not start.
  bool Run(int listenFd, std::string* error);
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> m;
};

}  // namespace chunkup::service::http
