// How a rate limit is written, in one place for the library's
// CHUNKUP_RATE_LIMIT and the command line's --bwlimit: a number (digits with
// at most one point), then nothing or k, m or g in any case (KiB, MiB, GiB per
// second), optionally followed by "iB", "B" or "/s" ("10MiB", "10MB/s"). What a
// bare number counts is the caller's: bytes for CHUNKUP_RATE_LIMIT, KiB for
// --bwlimit (as rsync's).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace chunkup {

// Bytes per second from `text`, a bare number counting `bareUnit` bytes; false
// for anything else, or below 1 byte per second.
inline bool ParseRateBytes(const std::string& text, uint64_t bareUnit, uint64_t* bytesPerSecond) {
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
  if (unit.empty()) {
    factor = static_cast<double>(bareUnit);
  } else if (unit == "k") {
    factor = 1024;
  } else if (unit == "m") {
    factor = 1024.0 * 1024;
  } else if (unit == "g") {
    factor = 1024.0 * 1024 * 1024;
  } else {
    return false;
  }
  const double bytes = std::strtod(text.substr(0, digits).c_str(), nullptr) * factor;
  if (!(bytes >= 1) || bytes > 1e15) return false;
  *bytesPerSecond = static_cast<uint64_t>(bytes);
  return true;
}

// KiB per second as --bwlimit writes it (a bare number counts KiB); false
// below 1 KiB/s.
inline bool ParseRateKiB(const std::string& text, uint64_t* kibPerSecond) {
  uint64_t bytes = 0;
  if (!ParseRateBytes(text, 1024, &bytes) || bytes < 1024) return false;
  *kibPerSecond = bytes / 1024;
  return true;
}

}  // namespace chunkup
