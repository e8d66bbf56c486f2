/*
 * Formats UTC time stamps to the millisecond and writes single event lines to stderr, flushed at
 * once.
 */
#include "service/sys/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace chunkup::service {

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The milliseconds come from the same time point as the seconds, so the stamp is consistent.
  const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm {};
  // gmtime_r gives UTC without sharing a static buffer between threads.
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return stamp;
}

void LogEvent(const std::string& text) {
  // One call, so lines of several threads do not interleave.
  std::fprintf(stderr, "%s chunkup-service: %s\n", Timestamp().c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace chunkup::service
