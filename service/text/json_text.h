// JSON text in and out (jsoncpp underneath).
#pragma once

#include <string>
#include <string_view>
#include <json/json.h>

namespace chunkup::service {

// Strict JSON parse (no comments, no trailing commas, one value only).
bool ParseJsonStrict(std::string_view text, Json::Value& out, std::string* error = nullptr);
// Compact JSON with UTF-8 left as is.
std::string JsonText(const Json::Value& value);
std::string ErrorJson(std::string_view message);

}  // namespace chunkup::service
