// How many files to upload at once under --jobs auto: start with four,
// double while the bytes stored per second still grow by a tenth, and step
// back to the best count once more stops helping. Small files pay their
// round trips (prepare, chunk, commit, report) one after another, so on a
// long link many at once keep it busy; a large file fills it alone, and more
// at once then only hold more memory and more of the service's connections.
#pragma once

#include <cstdint>

namespace chunkup::cli {

class JobTuner {
 public:
  static constexpr int kFirstLimit = 4;
  // What one client should ask of a service: the reference service lets an
  // address hold 32 connections by default, and each file at once holds one
  // (more while its chunks go side by side, which a file large enough for
  // that seldom needs company for).
  static constexpr int kMostLimit = 32;
  static constexpr double kWorthwhileGain = 0.10;
  // A measurement spans at least this long and as many files as are let run
  // at once, so a few files that end together are not taken for a rate.
  static constexpr int64_t kShortestWindowMs = 300;

  // `most`: the most the process can hold (its descriptors), kMostLimit at
  // the very most.
  JobTuner(int64_t startMs, int most);

  int Limit() const { return m_limit; }
  bool Settled() const { return m_settled; }
  // A file of `bytes` ended at `nowMs` (stored or not: its time was spent).
  // Answers the limit from now on.
  int OnFileEnded(uint64_t bytes, int64_t nowMs);

 private:
  const int m_most;
  int m_limit;
  bool m_settled = false;
  int64_t m_windowStartMs;
  uint64_t m_windowBytes = 0;
  int m_windowFiles = 0;
  double m_bestRate = 0;  // bytes per ms
  int m_bestLimit;
};

}  // namespace chunkup::cli
