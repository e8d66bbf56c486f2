// The memory all request bodies together may hold. A body is charged as it
// arrives, in steps, before its bytes are kept; a body that finds the budget
// spent waits (its connection is not read) until another gives memory back.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace chunkup::service::http {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t bytes) : m_total(bytes) {}
  // Takes bytes when they fit; otherwise keeps wake to call once some are
  // given back, and answers false.
  bool TryTake(size_t bytes, std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_used + bytes <= m_total) {
      m_used += bytes;
      return true;
    }
    m_waiting.push_back(std::move(wake));
    return false;
  }
  void Give(size_t bytes) {
    if (bytes == 0) return;
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_used -= bytes;
      wake.swap(m_waiting);
    }
    for (auto& w : wake) w();
  }
  size_t Total() const { return m_total; }

 private:
  const size_t m_total;
  std::mutex m_lock;
  size_t m_used = 0;
  std::vector<std::function<void()>> m_waiting;
};

}  // namespace chunkup::service::http
