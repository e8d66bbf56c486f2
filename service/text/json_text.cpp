/*
 * Wraps jsoncpp for the service: strict parsing with nesting capped at 64 levels, compact writing
 * that leaves UTF-8 as it is, and the one-field object used for error bodies.
 */
#include "service/text/json_text.h"

#include <memory>
#include <sstream>

namespace chunkup::service {

bool ParseJsonStrict(std::string_view text, Json::Value& out, std::string* error) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool ok = false;
  try {
    ok = reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception& e) {
    // jsoncpp throws when nesting passes the stack limit.
    errors = e.what();
  }
  // The caller's error string is written only when parsing fails and is left untouched on success.
  if (!ok && error) *error = errors;
  return ok;
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string ErrorJson(std::string_view message) {
  Json::Value v(Json::objectValue);
  v["error"] = std::string(message);
  // A newline is appended: ErrorJson("bad") gives {"error":"bad"} followed by a line break.
  return JsonText(v) + "\n";
}

}  // namespace chunkup::service
