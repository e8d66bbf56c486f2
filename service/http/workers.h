// A fixed set of threads that run handlers for requests whose heads and
// bodies are already whole: a slow client never holds one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace chunkup::service::http {

class Workers {
 public:
  explicit Workers(size_t count) {
    for (size_t i = 0; i < count; ++i) m_threads.emplace_back([this] { Loop(); });
  }
  ~Workers() { Stop(); }
  void Submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
  }
  // Runs what is queued, then ends the threads.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads)
      if (t.joinable()) t.join();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty()) return;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      job();
    }
  }
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace chunkup::service::http
