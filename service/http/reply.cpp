/*
 * Helpers shared by the routes that take a body. ReadBody gathers a request body through httplib's
 * ContentReader without passing a limit, and BodyFailed turns its result into a 413 or 400 JSON
 * answer, the 413 also closing the connection through SetTooLarge.
 */
#include "service/http/reply.h"

#include "service/text/json_text.h"
#include "service/text/numbers.h"

namespace chunkup::service {

bool HasBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

int64_t DeclaredLength(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) return -1;
  // A length that does not parse also gives -1, the same as no length.
  return ParseUnsignedDecimal(req.get_header_value("Content-Length")).value_or(-1);
}

BodyResult ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t limit,
                    std::string& out) {
  // A request with neither a length nor chunked encoding has no body.
  if (!HasBody(req)) return BodyResult::kOk;
  if (req.has_header("Content-Length")) {
    auto declared = ParseUnsignedDecimal(req.get_header_value("Content-Length"));
    if (!declared || uint64_t(*declared) > limit) return BodyResult::kTooLarge;
    // Reserving the declared size up front avoids reallocations as the pieces are appended.
    out.reserve(size_t(*declared));
  }
  bool over = false;
  bool ok = reader([&](const char* data, size_t size) {
    // The running total is checked before each piece is kept: with limit 100, pieces of 60 and 50
    // keep the first and stop at the second, so out never grows past limit.
    if (out.size() + size > limit) {
      over = true;
      return false;
    }
    out.append(data, size);
    return true;
  });
  // over is checked first, so a stop asked for by the receiver counts as too large rather than
  // broken, whatever reader answers.
  if (over) return BodyResult::kTooLarge;
  return ok ? BodyResult::kOk : BodyResult::kBroken;
}

void SetError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(ErrorJson(message), kJson);
}

void SetJson(httplib::Response& res, int status, const Json::Value& value) {
  res.status = status;
  res.set_content(JsonText(value) + "\n", kJson);
}

void SetTooLarge(httplib::Response& res, size_t limit) {
  SetError(res, 413, "request body too large (limit " + std::to_string(limit) + " bytes)");
  res.set_header("Connection", "close");
}

bool BodyFailed(BodyResult r, httplib::Response& res, size_t limit) {
  if (r == BodyResult::kTooLarge) {
    SetTooLarge(res, limit);
    return true;
  }
  if (r == BodyResult::kBroken) {
    SetError(res, 400, "incomplete request body");
    return true;
  }
  return false;
}

std::string RawQuery(const httplib::Request& req) {
  // Empty both when there is no '?' and when the target ends with one.
  size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

}  // namespace chunkup::service
