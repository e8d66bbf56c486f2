/*
 * Formats byte counts, KiB/s rates and remaining times for the CLI's output. Rate parsing is
 * forwarded to the shared rate_text parser, so the CLI and the environment variable accept the
 * same forms. HumanRate and Eta both convert the library's KiB/s figure to bytes per second first.
 */
#include "tools/output/units.h"

#include <cstdio>
#include <iterator>

#include "base/rate_text.h"

namespace chunkup::cli {

std::string HumanBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Divides until the value is below 1024 or the units run out. Example: 1536 bytes give 1.5 KiB,
  // and 3 * 1024 * 1024 bytes give 3.0 MiB.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // 1023.96 would print as "1024.0": show it as the next unit instead.
  if (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string HumanRate(int32_t kibPerSecond) {
  if (kibPerSecond <= 0) return "0 B/s";
  return HumanBytes(static_cast<uint64_t>(kibPerSecond) * 1024) + "/s";
}

std::string Eta(uint64_t remainingBytes, int32_t kibPerSecond) {
  if (kibPerSecond <= 0) return "--:--";
  const uint64_t perSecond = static_cast<uint64_t>(kibPerSecond) * 1024;
  // Rounds up, so any remainder counts as a whole second: 1025 bytes at 1 KiB/s give 2 s, shown as
  // "0:02".
  const uint64_t seconds = remainingBytes / perSecond + (remainingBytes % perSecond != 0);
  // 99 hours is 356400 s.
  if (seconds > 99 * 3600) return ">99h";
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  }
  return text;
}

bool ParseRate(const std::string& text, uint64_t* kibPerSecond) { return ParseRateKiB(text, kibPerSecond); }

}  // namespace chunkup::cli
