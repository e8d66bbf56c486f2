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
  // The thread that went idle last takes the job, woken alone: its stack and
  // caches are still warm, and the others sleep on (a shared condition
  // variable would wake them in turn, each one cold).
  void Submit(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_idle.empty()) {
      m_jobs.push_back(std::move(job));
      return;
    }
    Idle* idle = m_idle.back();
    m_idle.pop_back();
    idle->job = std::move(job);
    idle->given = true;
    lock.unlock();
    idle->wake.notify_one();
  }
  // Runs what is queued, then ends the threads.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stopping = true;
      for (Idle* idle : m_idle) idle->wake.notify_one();
    }
    for (auto& t : m_threads)
      if (t.joinable()) t.join();
  }

 private:
  struct Idle {
    std::condition_variable wake;
    std::function<void()> job;
    bool given = false;
  };

  void Loop() {
    Idle self;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      std::function<void()> job;
      if (!m_jobs.empty()) {
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      } else if (m_stopping) {
        return;
      } else {
        m_idle.push_back(&self);
        self.wake.wait(lock, [&] { return self.given || m_stopping; });
        if (!self.given) {
          std::erase(m_idle, &self);
          continue;  // runs what is still queued first
        }
        self.given = false;
        job = std::move(self.job);
      }
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes before the thread waits again
      lock.lock();
    }
  }
  std::mutex m_lock;
  std::deque<std::function<void()>> m_jobs;
  std::vector<Idle*> m_idle;  // waiting threads, the last to go idle at the back
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace chunkup::service::http
