// Sizes, rates and times in the units the CLI prints and reads.
#pragma once

#include <cstdint>
#include <string>

namespace chunkup::cli {

// Sizes in binary units: "512 B", "1.5 KiB", "12.3 MiB", "4.0 GiB".
std::string HumanBytes(uint64_t bytes);
// A rate given in KiB/s (as the library reports it): "3.2 MiB/s".
std::string HumanRate(int32_t kibPerSecond);
// Time left for `remainingBytes` at `kibPerSecond`: "0:05", "1:02:03";
// "--:--" without a rate, ">99h" beyond 99 hours.
std::string Eta(uint64_t remainingBytes, int32_t kibPerSecond);

// A rate such as "500k", "10M", "1.5m", "2G" or "800" (KiB/s, as rsync's
// --bwlimit), in KiB per second; false for anything else or below 1 KiB/s.
// The forms are base/rate_text.h's, which CHUNKUP_RATE_LIMIT takes too.
bool ParseRate(const std::string& text, uint64_t* kibPerSecond);

}  // namespace chunkup::cli
