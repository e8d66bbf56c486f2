// The web site: upload reports, their status and the pages people see.
#include <functional>
#include <map>

#include "service/core/report_query.h"
#include "service/web/page.h"
#include "service/http/reply.h"
#include "service/routes/answers.h"
#include "service/routes/routes.h"
#include "service/text/json_text.h"
#include "service/text/names.h"
#include "service/text/form.h"
#include "service/text/numbers.h"

namespace chunkup::service {

namespace {

bool IsWebUrl(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// Anyone who knows a page's id can report to it, so the page takes its name
// and size from the first report only, and shows a result URL only when
// isOwnFile accepts it (one of this service's files); any other URL counts as
// none.
PageState StateOf(const std::vector<store::ReportRecord>& reports, const std::function<bool(const std::string&)>& isOwnFile) {
  PageState s;
  if (reports.empty()) return s;
  const store::ReportRecord& last = reports.back();
  s.name = DisplayName(reports.front().name);
  s.fileSize = ParseSignedDecimal(reports.front().filesize).value_or(0);
  s.uploaded = ParseSignedDecimal(last.uploaded).value_or(0);
  s.speed = ParseSignedDecimal(last.speed).value_or(0);
  // The newest URL that is one of the service's files.
  for (auto r = reports.rbegin(); r != reports.rend() && s.resultUrl.empty(); ++r)
    if (r->url && IsWebUrl(*r->url) && isOwnFile(*r->url)) s.resultUrl = *r->url;
  if (s.fileSize > 0) {
    // Long double keeps uploaded * 100 from overflowing for huge sizes.
    long double share = (long double)s.uploaded * 100 / (long double)s.fileSize;
    s.percent = share < 0 ? 0 : share > 100 ? 100 : int(share);
  }
  if (auto pairs = ParseQuery(last.query)) {
    for (const auto& [key, value] : *pairs)
      if (key == "state") s.ending = value;
  }
  if (!s.resultUrl.empty()) {
    s.kind = PageState::kDone;
    s.percent = 100;
  } else if ((s.fileSize > 0 && s.uploaded >= s.fileSize) || (s.fileSize == 0 && reports.size() >= 2)) {
    // The last report always claims the whole size; without a URL the upload failed.
    s.kind = PageState::kFailed;
  } else {
    s.kind = PageState::kUploading;
  }
  if (s.kind != PageState::kFailed) s.ending.clear();
  return s;
}

Json::Value ReportsJson(const std::vector<store::ReportRecord>& reports) {
  Json::Value list(Json::arrayValue);
  for (const auto& r : reports) {
    Json::Value item(Json::objectValue);
    item["query"] = r.query;
    item["filesize"] = r.filesize;
    item["uploaded"] = r.uploaded;
    item["speed"] = r.speed;
    item["name"] = r.name;
    if (r.url) item["url"] = *r.url;
    item["received_ms"] = Json::Int64(r.receivedMs);
    list.append(item);
  }
  return list;
}

// True when url is the result URL of a file this service holds.
bool IsOwnFileUrl(RouteContext& ctx, const std::string& url) {
  const std::string prefix = ctx.publicUrl + "/f/";
  if (url.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t end = url.find('/', prefix.size());
  const std::string linkId = url.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
  store::FileRecord file;
  if (linkId.empty() || ctx.metadata.FindFile(linkId, &file) != store::Status::kOk) return false;
  return url == ResultUrl(ctx.publicUrl, file);
}

PageState PageStateOf(RouteContext& ctx, const std::vector<store::ReportRecord>& reports) {
  // A flood of reports may repeat one URL: each is looked up once.
  std::map<std::string, bool> seen;
  return StateOf(reports, [&](const std::string& url) {
    auto [it, fresh] = seen.emplace(url, false);
    if (fresh) it->second = IsOwnFileUrl(ctx, url);
    return it->second;
  });
}

}  // namespace

void WebSiteRoutes::Home(const httplib::Request&, httplib::Response& res) {
  res.set_content(RenderHomePage(), "text/html; charset=utf-8");
}

void WebSiteRoutes::Receive(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const std::string uuid = LowerCase(req.matches[1]);
  std::string body;
  BodyResult r = ReadBody(req, reader, kMaxSmallBody, body);
  const std::optional<int> forced = m_ctx.hooks.OnReport();
  m_ctx.hooks.Delay();
  if (forced) {
    res.status = *forced;
    res.set_content(ErrorJson("status forced by a test knob"), kJson);
    return;
  }
  if (BodyFailed(r, res, kMaxSmallBody)) return;
  if (!IsPageUuid(uuid)) return SetError(res, 400, "not an upload page id");
  store::ReportRecord report;
  if (auto problem = CheckReportQuery(RawQuery(req), report)) return SetError(res, 400, *problem);
  if (!m_ctx.chunks.RoomForNewData()) return SetError(res, 507, kDiskFull);
  if (const store::Status s = m_ctx.metadata.AddReport(uuid, report); s != store::Status::kOk)
    return AnswerStoreFailure(m_ctx, res, s, "record the report");
  SetJson(res, 200, Json::Value(Json::objectValue));
}

void WebSiteRoutes::Status(const httplib::Request& req, httplib::Response& res) {
  const std::string uuid = LowerCase(req.matches[1]);
  Json::Value reply(Json::objectValue);
  reply["reports"] = Json::Value(Json::arrayValue);
  if (!IsPageUuid(uuid)) {
    reply["error"] = "not an upload page id";
    return SetJson(res, 400, reply);
  }
  std::vector<store::ReportRecord> reports;
  if (m_ctx.metadata.Reports(uuid, &reports) != store::Status::kOk) return SetError(res, 500, "cannot read the reports");
  reply["uuid"] = uuid;
  // The reports as received, for tools; the page draws only "page".
  reply["reports"] = ReportsJson(reports);
  reply["page"] = PageStateJson(PageStateOf(m_ctx, reports));
  if (reports.empty()) {
    reply["error"] = "no report for this upload yet";
    return SetJson(res, 404, reply);
  }
  res.set_header("Cache-Control", "no-store");
  SetJson(res, 200, reply);
}

void WebSiteRoutes::Page(const httplib::Request& req, httplib::Response& res) {
  const std::string uuid = LowerCase(req.matches[1]);
  if (!IsPageUuid(uuid)) {
    res.status = 400;
    res.set_content(RenderUploadPage(uuid, PageState{}, false), "text/html; charset=utf-8");
    return;
  }
  std::vector<store::ReportRecord> reports;
  if (m_ctx.metadata.Reports(uuid, &reports) != store::Status::kOk) return SetError(res, 500, "cannot read the reports");
  res.status = reports.empty() ? 404 : 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(RenderUploadPage(uuid, PageStateOf(m_ctx, reports), true), "text/html; charset=utf-8");
}

}  // namespace chunkup::service
