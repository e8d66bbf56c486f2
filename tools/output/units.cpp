#include "tools/output/units.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace chunkup::cli {
namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string HumanBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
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
  const uint64_t seconds = remainingBytes / perSecond + (remainingBytes % perSecond != 0);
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

bool ParseRate(const std::string& text, uint64_t* kibPerSecond) {
  if (text.empty()) return false;
  size_t digits = 0;
  while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
    ++digits;
  }
  if (digits == 0 || digits > 15 || std::count(text.begin(), text.begin() + static_cast<long>(digits), '.') > 1)
    return false;
  std::string unit = text.substr(digits);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit.size() > 1 && (unit.back() == 'b' || EndsWith(unit, "/s"))) {
    if (EndsWith(unit, "/s")) unit.resize(unit.size() - 2);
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

}  // namespace chunkup::cli
