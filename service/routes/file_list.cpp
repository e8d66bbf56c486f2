// The file listing for the service's owner: list and delete stored files.
#include <limits>

#include "service/web/page.h"
#include "service/http/reply.h"
#include "service/routes/answers.h"
#include "service/routes/routes.h"
#include "service/text/content_type.h"
#include "service/text/names.h"
#include "service/text/numbers.h"

namespace chunkup::service {

// A limit or offset left out takes its fallback (100 and 0). One that is given but does not parse
// as an unsigned decimal, or passes its maximum, makes the request a 400, so both must pass before
// the store is read.
void FileListRoutes::List(const httplib::Request& req, httplib::Response& res) {
  if (!RequireAdmin(m_ctx, req, res)) return;
  auto number = [&](const char* name, int64_t fallback, int64_t max) -> std::optional<int64_t> {
    if (!req.has_param(name)) return fallback;
    auto v = ParseUnsignedDecimal(req.get_param_value(name));
    if (!v || *v > max) return std::nullopt;
    return *v;
  };
  auto limit = number("limit", 100, kMaxListed);
  auto offset = number("offset", 0, std::numeric_limits<int64_t>::max() / 2);
  if (!limit || !offset) return SetError(res, 400, "limit takes 0 to " + std::to_string(kMaxListed) + ", offset a count");
  const std::string format = req.has_param("format") ? req.get_param_value("format") : "html";
  if (format != "html" && format != "json") return SetError(res, 400, "format takes html or json");
  int64_t total = 0;
  std::vector<store::FileRecord> files;
  // The total is counted apart from the page, so it covers every file whatever limit and offset
  // pick. Either read failing answers 500, with nothing partial sent.
  if (m_ctx.metadata.FileCount(&total) != store::Status::kOk ||
      m_ctx.metadata.ListFiles(*limit, *offset, &files) != store::Status::kOk)
    return SetError(res, 500, "cannot list the files");
  // The list changes with every upload and delete, so no copy of it is kept.
  res.set_header("Cache-Control", "no-store");
  if (format == "html") {
    FileListView view{{}, total, *offset, *limit};
    for (const auto& f : files)
      view.files.push_back({DisplayName(f.name), ResultUrl(m_ctx.publicUrl, f), f.linkId, f.size, f.createdMs});
    res.set_content(RenderFileList(view), "text/html; charset=utf-8");
    return;
  }
  // For tools: the names as stored.
  Json::Value reply(Json::objectValue);
  // The JSON carries total and offset but not limit, and lists the stored name, path and edit
  // time, which the HTML view does not.
  reply["total"] = Json::Int64(total);
  reply["offset"] = Json::Int64(*offset);
  reply["files"] = Json::Value(Json::arrayValue);
  for (const auto& f : files) {
    Json::Value item(Json::objectValue);
    item["linkid"] = f.linkId;
    item["name"] = f.name;
    item["path"] = f.path;
    item["size"] = Json::Int64(f.size);
    item["url"] = ResultUrl(m_ctx.publicUrl, f);
    item["content_type"] = ContentTypeForName(f.name);
    item["edit_time"] = f.editTime;
    item["created_ms"] = Json::Int64(f.createdMs);
    reply["files"].append(item);
  }
  SetJson(res, 200, reply);
}

void FileListRoutes::Delete(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
  std::string body;
  // The body is read and dropped, up to kMaxSmallBody, before the admin check, so a refused
  // request has already had its body consumed.
  if (BodyFailed(ReadBody(req, reader, kMaxSmallBody, body), res, kMaxSmallBody)) return;
  if (!RequireAdmin(m_ctx, req, res)) return;
  const std::string linkId = req.matches[1];
  // A full store answers 507. Every other failing status, a missing link id included, goes to
  // AnswerStoreFailure to choose its reply.
  switch (const store::Status s = m_ctx.metadata.DeleteFile(linkId)) {
    case store::Status::kOk: break;
    case store::Status::kFull: return SetError(res, 507, kDiskFull);
    default: return AnswerStoreFailure(m_ctx, res, s, "delete the file");
  }
  // Its chunks go with the next collection, unless another file uses them.
  Json::Value reply(Json::objectValue);
  // The reply echoes the link id taken from the path, not one read back from the store.
  reply["linkid"] = linkId;
  reply["deleted"] = true;
  SetJson(res, 200, reply);
}

}  // namespace chunkup::service
