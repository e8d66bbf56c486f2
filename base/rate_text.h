// How a rate limit is written, in one place for the library's
// CHUNKUP_RATE_LIMIT and the command line's --bwlimit: a number (digits with
// at most one point), then nothing or k, m or g in any case (KiB, MiB, GiB per
// second), optionally followed by "iB", "B" or "/s" ("10MiB", "10MB/s"). A bare
// number counts KiB per second, as rsync's --bwlimit does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace chunkup {

// KiB per second from `text`; false for anything else, or below 1 KiB/s.
inline bool ParseRateKiB(const std::string& text, uint64_t* kibPerSecond) {
  size_t digits = 0;
  while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) ++digits;
  if (digits == 0 || digits > 15 || std::count(text.begin(), text.begin() + static_cast<long>(digits), '.') > 1)
    return false;
  std::string unit = text.substr(digits);
  for (char& c : unit) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const auto endsWith = [&unit](const char* end) {
    const std::string tail(end);
    return unit.size() >= tail.size() && unit.compare(unit.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (unit.size() > 1 && (unit.back() == 'b' || endsWith("/s"))) {
    if (endsWith("/s")) unit.resize(unit.size() - 2);
    if (!unit.empty() && unit.back() == 'b') unit.pop_back();
    if (!unit.empty() && unit.back() == 'i') unit.pop_back();
  }
  double factor;
  if (unit.empty() || unit == "k") {
    factor = 1;
  } else if (unit == "m") {
    factor = 1024;
  } else if (unit == "g") {
    factor = 1024.0 * 1024;
  } else {
    return false;
  }
  const double kib = std::strtod(text.substr(0, digits).c_str(), nullptr) * factor;
  if (!(kib >= 1) || kib > 1e12) return false;
  *kibPerSecond = static_cast<uint64_t>(kib);
  return true;
}

}  // namespace chunkup
