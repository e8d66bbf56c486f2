// Escapes of URLs, query strings and HTML.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chunkup::service {

// Form decoding of one query value: '+' is a space, %xx a byte. Bad escapes
// make the whole value invalid.
std::optional<std::string> FormDecode(std::string_view text);
// Splits a raw query string into decoded pairs; nullopt on a bad escape.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);
// Percent-escapes everything but unreserved characters (for URL path parts).
std::string PercentEncode(std::string_view text);

std::string HtmlEscape(std::string_view text);

}  // namespace chunkup::service
