// Random ids, and comparing secrets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace chunkup::service {

std::string RandomHex(size_t bytes);
// Equality that takes the same time wherever the texts differ (for secrets).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace chunkup::service
