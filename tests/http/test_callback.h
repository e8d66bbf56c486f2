// An ITskCallBack for transport tests: counts progress and cancels on cue.
#pragma once

#include <atomic>
#include <cstdint>

#include "http/transfer_callback.h"

namespace chunkup::testing {

class TestCallback final : public ITskCallBack {
 public:
  // IsCancelled answers false this many times and true from then on; -1 never cancels.
  // With `progressCallsBeforeCancel` (not -1), it answers true once OnProgress
  // has been called that many times: libcurl asks from more than one callback.
  explicit TestCallback(int answersBeforeCancel = -1, int progressCallsBeforeCancel = -1)
      : m_answersBeforeCancel(answersBeforeCancel), m_progressCallsBeforeCancel(progressCallsBeforeCancel) {}

  int32_t OnProgress(int32_t count) override {
    m_progress += count;
    ++m_progressCalls;
    return 0;
  }
  bool IsCancelled() override {
    int asked = m_cancelQuestions++;
    if (m_progressCallsBeforeCancel >= 0 && m_progressCalls >= m_progressCallsBeforeCancel) return true;
    return m_answersBeforeCancel >= 0 && asked >= m_answersBeforeCancel;
  }

  int64_t progress() const { return m_progress; }
  int progressCalls() const { return m_progressCalls; }
  int cancelQuestions() const { return m_cancelQuestions; }

 private:
  const int m_answersBeforeCancel;
  const int m_progressCallsBeforeCancel;
  std::atomic<int64_t> m_progress{0};
  std::atomic<int> m_progressCalls{0};
  std::atomic<int> m_cancelQuestions{0};
};

}  // namespace chunkup::testing
