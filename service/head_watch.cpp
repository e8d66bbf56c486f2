#include "service/head_watch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace chunkup::service {
namespace {

// The connection the calling thread serves, if it is watched.
thread_local WatchedConnection* t_current = nullptr;

}  // namespace

HeadWatcher::HeadWatcher(std::chrono::milliseconds limit) : m_limit(limit), m_thread([this] { Run(); }) {}

HeadWatcher::~HeadWatcher() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

HeadWatcher::Scope::Scope(HeadWatcher& watcher, int fd) : m_watcher(watcher) {
  const int copy = ::dup(fd);
  if (copy < 0) return;  // out of descriptors: this connection has the per-read limit only
  std::lock_guard<std::mutex> lock(watcher.m_lock);
  m_entry = watcher.m_connections.insert(watcher.m_connections.end(), WatchedConnection{});
  m_entry->fd = copy;
  m_entry->deadline = std::chrono::steady_clock::now() + watcher.m_limit;
  m_entry->watcher = &watcher;
  m_watched = true;
  t_current = &*m_entry;
}

HeadWatcher::Scope::~Scope() {
  if (!m_watched) return;
  t_current = nullptr;
  int fd;
  {
    std::lock_guard<std::mutex> lock(m_watcher.m_lock);
    fd = m_entry->fd;
    m_watcher.m_connections.erase(m_entry);
  }
  ::close(fd);
}

void HeadWatcher::HeadArrived() {
  WatchedConnection* entry = t_current;
  if (!entry) return;
  std::lock_guard<std::mutex> lock(entry->watcher->m_lock);
  entry->waiting = false;
}

void HeadWatcher::ReplySent(std::chrono::milliseconds grace) {
  WatchedConnection* entry = t_current;
  if (!entry) return;
  std::lock_guard<std::mutex> lock(entry->watcher->m_lock);
  entry->waiting = true;
  entry->deadline = std::chrono::steady_clock::now() + entry->watcher->m_limit + grace;
}

void HeadWatcher::Run() {
  // A deadline is kept to within a tenth of the limit (at least 50 ms, at
  // most a second): late enough to cost nothing, early enough to matter.
  const auto tick = std::clamp(m_limit / 10, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_wake.wait_for(lock, tick, [this] { return m_stopping; })) {
    const auto now = std::chrono::steady_clock::now();
    for (WatchedConnection& c : m_connections) {
      if (!c.waiting || now < c.deadline) continue;
      // The serving thread's read then ends, and httplib closes the connection.
      ::shutdown(c.fd, SHUT_RDWR);
      c.waiting = false;
    }
  }
}

}  // namespace chunkup::service
