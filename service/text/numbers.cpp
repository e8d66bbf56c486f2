/*
 * Parses decimal text strictly into a signed 64-bit value. Neither function accepts '+', spaces or
 * any non-digit, and any value outside int64_t gives nullopt.
 */
#include "service/text/numbers.h"

#include <limits>

namespace chunkup::service {

std::optional<int64_t> ParseUnsignedDecimal(std::string_view text) {
  // At most 19 digits keeps the value below 10^19, which fits in uint64_t, so the accumulation
  // cannot wrap. The int64_t check below catches 19-digit values above 9223372036854775807.
  if (text.empty() || text.size() > 19) return std::nullopt;
  // A lone "0" is allowed, but "007" is refused.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  if (value > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return int64_t(value);
}

std::optional<int64_t> ParseSignedDecimal(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  if (negative) {
    // A negative number may reach magnitude 2^63, so "-9223372036854775808" parses to the minimum.
    // 0 - value, computed unsigned, gives the two's-complement pattern that the cast turns into
    // the negative number.
    if (value > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return int64_t(0 - value);
  }
  if (value > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return int64_t(value);
}

}  // namespace chunkup::service
