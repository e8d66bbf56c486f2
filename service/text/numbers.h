// Decimal numbers as the protocol writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace chunkup::service {

// Decimal text with no sign and no leading zeros, fitting a signed 64-bit number.
std::optional<int64_t> ParseUnsignedDecimal(std::string_view text);
// Optional '-' then decimal digits, fitting a signed 64-bit number.
std::optional<int64_t> ParseSignedDecimal(std::string_view text);

}  // namespace chunkup::service
