// The file listing for the service's owner: list and delete stored files.
#include <limits>

#include "service/page.h"
#include "service/reply.h"
#include "service/server.h"

namespace chunkup::service {

// Both routes answer only the service's owner, because each handler calls RequireAdmin first. A
// DELETE body is read up to kMaxSmallBody and thrown away. When BodyFailed reports a failed read,
// the reply it set stands and nothing is deleted.
void Service::FileListRoutes() {
  auto& s = *m_server;
  s.Get(R"(/f/?)", [this](const httplib::Request& req, httplib::Response& res) { HandleList(req, res); });
  s.Delete(R"(/f/([^/]+)(/.*)?)", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
    std::string body;
    if (BodyFailed(ReadBody(req, reader, kMaxSmallBody, body), res, kMaxSmallBody)) return;
    HandleDelete(req, res);
  });
}

void Service::HandleList(const httplib::Request& req, httplib::Response& res) {
  if (!RequireAdmin(req, res)) return;
  // A parameter that is left out takes its fallback. One that is given must be an unsigned decimal
  // no larger than max, so offset=-1 or limit=abc yields nullopt and the request gets a 400.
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
  // The total counts every stored file, not only the page of at most limit files taken from
  // offset.
  const int64_t total = m_store.FileCount();
  auto files = m_store.ListFiles(*limit, *offset);
  res.set_header("Cache-Control", "no-store");
  if (format == "html") {
    std::vector<std::string> urls;
    // RenderFileList receives the URLs in the same order as the files, one per file.
    for (const auto& f : files) urls.push_back(ResultUrl(f));
    res.set_content(RenderFileList(files, urls, total, *offset, *limit), "text/html; charset=utf-8");
    return;
  }
  // With total and offset a client can page on: if offset 0 with limit 100 returns 100 files of a
  // total of 250, the next request asks for offset 100.
  Json::Value reply(Json::objectValue);
  reply["total"] = Json::Int64(total);
  reply["offset"] = Json::Int64(*offset);
  reply["files"] = Json::Value(Json::arrayValue);
  for (const auto& f : files) {
    Json::Value item(Json::objectValue);
    item["linkid"] = f.linkId;
    item["name"] = f.name;
    item["path"] = f.path;
    item["size"] = Json::Int64(f.size);
    item["url"] = ResultUrl(f);
    item["content_type"] = ContentTypeForName(f.name);
    item["edit_time"] = f.editTime;
    item["created_ms"] = Json::Int64(f.createdMs);
    reply["files"].append(item);
  }
  SetJson(res, 200, reply);
}

void Service::HandleDelete(const httplib::Request& req, httplib::Response& res) {
  if (!RequireAdmin(req, res)) return;
  // Only the first path segment names the file; any rest of the path is ignored.
  const std::string linkId = req.matches[1];
  // Each store outcome maps to one status, and only kDeleted goes on to the success reply.
  switch (m_store.DeleteFile(linkId)) {
    case Store::DeleteResult::kDeleted: break;
    case Store::DeleteResult::kUnknown: return SetError(res, 404, "no such file");
    case Store::DeleteResult::kFull: return SetError(res, 507, kDiskFull);
    case Store::DeleteResult::kFailed: return SetError(res, 500, "cannot delete the file");
  }
  // Its chunks go with the next collection, unless another file uses them.
  Json::Value reply(Json::objectValue);
  reply["linkid"] = linkId;
  reply["deleted"] = true;
  SetJson(res, 200, reply);
}

}  // namespace chunkup::service
