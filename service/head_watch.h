// A deadline for every request head on a kept-alive connection. httplib reads
// the next request with a time limit per read only, so a client that sends a
// header line now and then would hold a worker for as long as it likes; the
// watcher shuts such a connection down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace chunkup::service {

class HeadWatcher;

struct WatchedConnection {
  int fd = -1;  // a duplicate: shutdown reaches the socket, and the number is ours until closed
  std::chrono::steady_clock::time_point deadline;
  bool waiting = true;  // for a head
  HeadWatcher* watcher = nullptr;
};

class HeadWatcher {
 public:
  // A connection that has waited `limit` for a whole head is shut down.
  explicit HeadWatcher(std::chrono::milliseconds limit);
  ~HeadWatcher();  // stops watching; every Scope must be gone first
  HeadWatcher(const HeadWatcher&) = delete;
  HeadWatcher& operator=(const HeadWatcher&) = delete;

  // Watches the connection `fd` while it lives, on the thread that serves
  // it; the connection waits for its head from the start.
  class Scope {
   public:
    Scope(HeadWatcher& watcher, int fd);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    HeadWatcher& m_watcher;
    std::list<WatchedConnection>::iterator m_entry;
    bool m_watched = false;
  };

  // On the serving thread (no-ops elsewhere): a whole head has arrived; a
  // reply has gone out, so the next head is waited for from now, with
  // `grace` more for the keep-alive idle time.
  static void HeadArrived();
  static void ReplySent(std::chrono::milliseconds grace);

 private:
  void Run();

  const std::chrono::milliseconds m_limit;
  std::mutex m_lock;  // guards the list, each entry's deadline and m_stopping
  std::condition_variable m_wake;
  std::list<WatchedConnection> m_connections;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace chunkup::service
