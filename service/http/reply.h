// What every route of the service shares: reading a bounded body and
// writing JSON answers and errors.
#pragma once

#include <cstdint>
#include <string>

#include <httplib.h>
#include <json/json.h>

namespace chunkup::service {

inline constexpr const char* kJson = "application/json";

enum class BodyResult { kOk, kTooLarge, kBroken };

bool HasBody(const httplib::Request& req);
// The body length a request declares, or -1 when it has none that counts: a
// chunked body's Content-Length is ignored (httplib decodes the chunks).
int64_t DeclaredLength(const httplib::Request& req);
// Reads the whole request body into out, refusing more than limit bytes. A
// declared length over the limit is refused before anything is read.
BodyResult ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t limit, std::string& out);
void SetError(httplib::Response& res, int status, const std::string& message);
void SetJson(httplib::Response& res, int status, const Json::Value& value);
// Answers a body that was refused unread; the connection cannot carry another
// request after it, so it is closed.
void SetTooLarge(httplib::Response& res, size_t limit);
// Answers a body that could not be read (413 or 400); false when it was read.
bool BodyFailed(BodyResult r, httplib::Response& res, size_t limit);
// The request target's query, undecoded.
std::string RawQuery(const httplib::Request& req);

}  // namespace chunkup::service
