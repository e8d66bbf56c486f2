// The front's insides, shared by its parts: front.cpp (the daemon),
// gate.cpp (connections: accepting, deadlines), request.cpp (heads, replies),
// body.cpp (bodies on their way in) and handler.cpp (handlers on workers).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <microhttpd.h>

#include "service/http/front.h"
#include "service/http/memory_budget.h"
#include "service/http/piece_pool.h"
#include "service/http/workers.h"

namespace chunkup::service::http {

using Clock = std::chrono::steady_clock;

// One TCP connection that libmicrohttpd serves, from its start to its close.
struct Conn {
  int fd = -1;
  std::string peer;
  int peerPort = 0, localPort = 0;
  bool limited = false;  // counted in its address's share
  enum Phase { kHead, kBody, kBusy } phase = kHead;
  Clock::time_point deadline;   // kHead: the head is whole by then
  Clock::time_point bodyStart;  // kBody: the minimum rate counts from here
  size_t bodyBase = 0, received = 0;
  bool cut = false;
  // Its last reply ended it, perhaps with request bytes unread: the socket
  // is kept open a moment after libmicrohttpd closes it, so that the reply
  // is not lost to a reset.
  bool linger = false;
};

// A connection accepted but not yet handed to libmicrohttpd: it waits for its
// first byte, or drains after a refusal of our own.
struct Pending {
  sockaddr_storage addr {};
  socklen_t addrLength = 0;
  std::string peer;
  bool limited = false;
  bool draining = false;
  Clock::time_point accepted, deadline;
};

// One request, from its request line to the end of its reply.
struct Exchange {
  std::string rawUri;
  MHD_Connection* conn = nullptr;  // null once libmicrohttpd is done with it
  Conn* c = nullptr;
  httplib::Request req;
  httplib::Response res;
  const Route* route = nullptr;
  std::shared_ptr<void> held;  // the route's hold, from the head on

  std::mutex lock;  // guards everything below
  std::condition_variable arrived;
  enum State { kNew, kReceiving, kHandling, kDone } state = kNew;
  std::string body;     // a buffered body
  size_t charged = 0;   // of the memory budget below
  MemoryBudget* chargedTo = nullptr;
  std::deque<std::string> pieces;  // a streamed body's pieces not yet handed over
  size_t queued = 0;
  // While the handler reads a streamed body, nothing more is queued: once it
  // has taken what was, it waits, and the event thread gives each read to its
  // receiver straight from libmicrohttpd's buffer (no copy, and the bytes are
  // still in this core's cache when the receiver hashes and writes them).
  bool reading = false;
  const httplib::ContentReceiver* direct = nullptr;
  bool directStopped = false;      // the receiver returned false (or threw)
  std::exception_ptr directError;  // what it threw, for the handler
  bool bodyDone = false, aborted = false;
  bool dispatched = false;
  bool overLimit = false;  // a chunked body passed the route's limit
  size_t dropped = 0;      // bytes of it read and dropped since
  bool suspended = false;
  bool waitingMemory = false, waitingRoom = false;
  MHD_Response* reply = nullptr;  // made, not yet queued
  unsigned replyStatus = 0;
  bool closeAfter = false;  // the reply ends the connection
};

// Under ex.lock: the connection waits (no calls from libmicrohttpd) until
// Resume.
inline void Suspend(Exchange& ex) {
  ex.suspended = true;
  MHD_suspend_connection(ex.conn);
}

inline void Resume(Exchange& ex) {
  if (!ex.suspended || !ex.conn) return;
  ex.suspended = false;
  MHD_resume_connection(ex.conn);
}

struct Front::Impl {
  const Router& router;
  FrontOptions options;
  FrontHooks hooks;
  std::string certPem, keyPem;
  MemoryBudget budget;
  MemoryBudget smallBudget;  // for bodies up to kSmallBody, so large ones never keep them waiting
  PiecePool pieces;
  std::unique_ptr<Workers> handlers, documents, streams;
  MHD_Daemon* daemon = nullptr;

  std::mutex connLock;  // guards everything below, and every Conn's fields
  std::unordered_map<MHD_Connection*, Conn*> conns;
  std::unordered_map<int, Pending> handoff;  // accepted, about to start in libmicrohttpd
  std::map<std::string, int> perAddress;
  std::vector<int> lingering;  // duplicates of closed sockets, for the gate to drain and close

  int stopFd = -1;
  std::atomic<bool> stopping{false};

  Impl(const Router& r, FrontOptions o, FrontHooks h);
  bool Tls() const { return !options.tlsCertFile.empty(); }

  // Requests (request.cpp, body.cpp, handler.cpp).
  MHD_Result Access(MHD_Connection* connection, const char* method, const char* version, const char* data,
                    size_t* size, void** context);
  MHD_Result Begin(const std::shared_ptr<Exchange>& ex, std::unique_lock<std::mutex>& lock);
  MHD_Result Receive(const std::shared_ptr<Exchange>& ex, std::unique_lock<std::mutex>& lock, const char* data,
                     size_t* size);
  MHD_Result Refuse(Exchange& ex, int status, const std::string& message, bool close);
  MHD_Result QueueReply(Exchange& ex);
  void Dispatch(const std::shared_ptr<Exchange>& ex);
  void RunHandler(const std::shared_ptr<Exchange>& ex);
  bool ReadBody(const std::shared_ptr<Exchange>& ex, const httplib::ContentReceiver& receiver);
  std::function<void()> Waker(const std::shared_ptr<Exchange>& ex);
  // Under ex->lock: gives back what the exchange holds of a budget, and its
  // pieces not handed over.
  void GiveBack(Exchange& ex, std::vector<std::pair<MemoryBudget*, size_t>>& out);
  void Completed(void** context);
  void Connection(MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code);

  // Connections (gate.cpp).
  void Gate(int listenFd);
  void Watch(Clock::time_point now);
  // Under connLock: ends the connection that has waited longest for a head,
  // if any; true when one was ended.
  bool EvictIdle(std::unordered_map<int, Pending>& waiting, Clock::time_point now);
  void Uncount(const std::string& peer, bool limited);
};

}  // namespace chunkup::service::http
