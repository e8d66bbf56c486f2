// What the routes share: body limits, store statuses as HTTP answers, result
// URLs and who may list, delete and control.
#pragma once

#include <cstdint>
#include <string>

#include <httplib.h>

#include "service/routes/context.h"
#include "service/store/records.h"
#include "service/text/chunk_key.h"

namespace chunkup::service {

// Body size limits: a prepare or commit body of 8 MiB lists about 270,000
// chunk keys, a file of a terabyte.
inline constexpr size_t kMaxJsonBody = 8u << 20;
inline constexpr size_t kMaxSmallBody = 64u << 10;
// A wrong-length chunk body up to this size is read and dropped so the
// connection stays usable; a larger one is refused unread.
inline constexpr int64_t kMaxDrainBody = 2 * kChunkSize;
// Most files one listing shows.
inline constexpr int64_t kMaxListed = 10000;
// The header every /_control/ request must carry (any value).
inline constexpr const char* kControlHeader = "X-Chunkup-Control";
// The answer to new data while the disk is full.
inline constexpr const char* kDiskFull = "the service's disk is full";

// Answers a store call that did not succeed: kFull 507 (and noted), kFailed
// 503 "cannot <what>", kNotFound 404 "no such file"; kOverLimit is answered by
// the caller, which knows which limit.
void AnswerStoreFailure(RouteContext& ctx, httplib::Response& res, store::Status status, const std::string& what);

// <public URL>/f/<link id>/<the name made safe for a URL path>.
std::string ResultUrl(const std::string& publicUrl, const store::FileRecord& file);

// Who sent req (see ClientBehind): the one place routes learn it.
RequestClient ClientOfRequest(const RouteContext& ctx, const httplib::Request& req);

bool RequireLoopback(const RouteContext& ctx, const httplib::Request& req, httplib::Response& res);
// Loopback clients that send the control header: a page in a browser cannot
// add a custom header to a cross-site request without the service's consent,
// which it never gives.
bool RequireControlRequest(const RouteContext& ctx, const httplib::Request& req, httplib::Response& res);
// Loopback clients, and others that show the admin token.
bool RequireAdmin(RouteContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace chunkup::service
