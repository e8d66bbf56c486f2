/*
 * Maps store outcomes to HTTP error replies, builds the URLs handed out for files, and gates
 * control and admin routes. The client's identity always comes from ClientOfRequest, which trusts
 * X-Forwarded-For only from the configured proxies; each Require function returns true to let the
 * route go on, or fills res and returns false.
 */
#include "service/routes/answers.h"

#include "service/http/reply.h"
#include "service/sys/connection.h"
#include "service/text/form.h"
#include "service/text/names.h"
#include "service/text/random.h"

namespace chunkup::service {

// kOk and kFailed both end in 503, so what "write the chunk" gives "cannot write the chunk"; kFull
// also records what with the chunk store before the 507.
void AnswerStoreFailure(RouteContext& ctx, httplib::Response& res, store::Status status, const std::string& what) {
  switch (status) {
    case store::Status::kFull:
      ctx.chunks.NoteFull(what);
      return SetError(res, 507, kDiskFull);
    case store::Status::kNotFound: return SetError(res, 404, "no such file");
    case store::Status::kOverLimit: return SetError(res, 429, "a limit of this address would be passed");
    case store::Status::kOk:
    case store::Status::kFailed: break;
  }
  // The store did not answer as it should (a database or an object store
  // that is down or refusing): worth trying again later.
  SetError(res, 503, "cannot " + what);
}

std::string ResultUrl(const std::string& publicUrl, const store::FileRecord& file) {
  return publicUrl + "/f/" + file.linkId + "/" + PercentEncode(UrlName(file.name));
}

RequestClient ClientOfRequest(const RouteContext& ctx, const httplib::Request& req) {
  std::string forwardedFor;
  // Every X-Forwarded-For line is joined with commas in arrival order, so the lines "a" and "b, c"
  // read as the one list "a,b, c".
  const size_t lines = req.get_header_value_count("X-Forwarded-For");
  for (size_t i = 0; i < lines; ++i)
    forwardedFor += (i ? "," : "") + req.get_header_value("X-Forwarded-For", i);
  return ClientBehind(ctx.trustedProxies, req.remote_addr, forwardedFor);
}

bool RequireLoopback(const RouteContext& ctx, const httplib::Request& req, httplib::Response& res) {
  if (ClientOfRequest(ctx, req).Loopback()) return true;
  SetError(res, 403, "control endpoints answer loopback clients only");
  return false;
}

bool RequireControlRequest(const RouteContext& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!RequireLoopback(ctx, req, res)) return false;
  if (req.has_header(kControlHeader)) return true;
  SetError(res, 403, std::string("control requests carry the header \"") + kControlHeader + ": 1\"");
  return false;
}

bool RequireAdmin(RouteContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // Loopback passes without a token unless hooks.LoopbackIsRemote has it treated as remote.
  if (ClientOfRequest(ctx, req).Loopback() && !ctx.hooks.LoopbackIsRemote()) return true;
  if (ctx.adminToken.empty()) {
    SetError(res, 403, "listing and deleting files is for loopback clients (the service has no --admin-token)");
    return false;
  }
  const std::string given = req.get_header_value("Authorization");
  // The whole header is compared, scheme included, so "bearer TOKEN" fails.
  if (ConstantTimeEquals(given, "Bearer " + ctx.adminToken)) return true;
  res.set_header("WWW-Authenticate", "Bearer realm=\"chunkup-service\"");
  SetError(res, 401, "listing and deleting files needs \"Authorization: Bearer <admin token>\"");
  return false;
}

}  // namespace chunkup::service
