// The web site: upload reports, their status and the pages people see.
#include <cctype>
#include <map>

#include "service/page.h"
#include "service/reply.h"
#include "service/server.h"

namespace chunkup::service {

namespace {

// Accepts digits of either case, but every caller lower-cases the id first, so stored ids are
// lower case.
bool IsPageUuid(const std::string& text) {
  // 8-4-4-4-12 hexadecimal digits.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Positions 8, 13, 18 and 23 must be hyphens; every other position must be a hexadecimal
    // digit.
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Page ids are compared in lower case, the way the library writes them.
std::string LowerCase(std::string text) {
  // Only ASCII letters change; other bytes pass through, which cannot matter for a valid id.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

}  // namespace

// Fills report from the raw query and returns the first problem found, or nothing when the report
// is usable. The raw query is kept whole so the status document can show it as received.
std::optional<std::string> CheckReportQuery(const std::string& query, ReportRecord& report) {
  report.query = query;
  auto pairs = ParseQuery(report.query);
  if (!pairs) return "malformed query escape";
  bool haveSize = false, haveUploaded = false, haveSpeed = false, haveName = false;
  for (auto& [k, v] : *pairs) {
    // A key given twice keeps its last value; unknown keys are ignored and url is optional.
    if (k == "filesize") report.filesize = v, haveSize = true;
    else if (k == "uploaded") report.uploaded = v, haveUploaded = true;
    else if (k == "speed") report.speed = v, haveSpeed = true;
    else if (k == "name") report.name = v, haveName = true;
    else if (k == "url") report.url = v;
  }
  // The checks run in this order, so a report with several faults names only filesize first. The
  // numbers are kept as the received text and only tested here.
  if (!haveSize || !ParseSignedDecimal(report.filesize)) return "\"filesize\" must be a decimal number";
  if (!haveUploaded || !ParseSignedDecimal(report.uploaded)) return "\"uploaded\" must be a decimal number";
  if (!haveSpeed || !ParseSignedDecimal(report.speed)) return "\"speed\" must be a decimal number";
  // Only presence is required: an empty name passes.
  if (!haveName) return "\"name\" is missing";
  return std::nullopt;
}

void Service::WebSiteRoutes() {
  auto& s = *m_server;
  // The capture group is what the handlers read as req.matches[1]; it may be empty, which the id
  // check then rejects.
  s.Post(R"(/g/receive/([^/]*))", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) { HandleReceive(req, res, reader); });
  s.Get(R"(/g/status/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) { HandleStatus(req, res); });
  s.Get(R"(/g/upload/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) { HandlePage(req, res); });
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(RenderHomePage(), "text/html; charset=utf-8");
  });
}

void Service::HandleReceive(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const std::string uuid = LowerCase(req.matches[1]);
  std::string body;
  // The body is read before anything else so the request is consumed even when it is refused.
  BodyResult r = ReadBody(req, reader, kMaxSmallBody, body);
  std::optional<int> forced;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Every request is counted, including ones later refused.
    ++m_stats.report;
    if (m_knobs.reportCount > 0) {
      --m_knobs.reportCount;
      // The test knob forces the status of the next reportCount reports; it is taken and
      // decremented under the lock so concurrent reports each use up one.
      forced = m_knobs.reportStatus;
    }
  }
  Delay();
  // A forced status wins over all checks, even a body that failed to read.
  if (forced) {
    res.status = *forced;
    res.set_content(ErrorJson("status forced by a test knob"), kJson);
    return;
  }
  if (BodyFailed(r, res, kMaxSmallBody)) return;
  if (!IsPageUuid(uuid)) return SetError(res, 400, "not an upload page id");
  ReportRecord report;
  if (auto problem = CheckReportQuery(RawQuery(req), report)) return SetError(res, 400, *problem);
  // Checked before storing so a full disk answers 507 without attempting the write.
  if (!m_store.RoomForNewData()) return SetError(res, 507, kDiskFull);
  switch (m_store.AddReport(uuid, report)) {
    case Store::ReportResult::kStored: break;
    case Store::ReportResult::kFull: return DiskFull(res, "recording a report");
    case Store::ReportResult::kFailed: return SetError(res, 500, "cannot record the report");
  }
  SetJson(res, 200, Json::Value(Json::objectValue));
}

// Echoes each report as received, numbers still as text; url appears only when the report had one.
Json::Value Service::ReportsJson(const std::vector<ReportRecord>& reports) {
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

void Service::HandleStatus(const httplib::Request& req, httplib::Response& res) {
  const std::string uuid = LowerCase(req.matches[1]);
  Json::Value reply(Json::objectValue);
  // The key is set first so even the 400 reply carries an empty list.
  reply["reports"] = Json::Value(Json::arrayValue);
  if (!IsPageUuid(uuid)) {
    reply["error"] = "not an upload page id";
    return SetJson(res, 400, reply);
  }
  auto reports = m_store.Reports(uuid);
  reply["uuid"] = uuid;
  // The reports as received, for tools; the page draws only "page".
  reply["reports"] = ReportsJson(reports);
  reply["page"] = PageStateJson(PageStateOf(reports));
  // No reports still yields 404 with the page object (an empty report list gives the unknown
  // kind), which the script draws and keeps polling until reports arrive.
  if (reports.empty()) {
    reply["error"] = "no report for this upload yet";
    return SetJson(res, 404, reply);
  }
  // Only the 200 reply forbids caching; the poll reads it every second.
  res.set_header("Cache-Control", "no-store");
  SetJson(res, 200, reply);
}

void Service::HandlePage(const httplib::Request& req, httplib::Response& res) {
  const std::string uuid = LowerCase(req.matches[1]);
  if (!IsPageUuid(uuid)) {
    res.status = 400;
    res.set_content(RenderUploadPage(uuid, PageState{}, false), "text/html; charset=utf-8");
    return;
  }
  auto reports = m_store.Reports(uuid);
  // A valid id with no reports yet gets 404 but the full page and script, so the page starts
  // following once reports arrive.
  res.status = reports.empty() ? 404 : 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(RenderUploadPage(uuid, PageStateOf(reports), true), "text/html; charset=utf-8");
}

bool Service::IsOwnFileUrl(const std::string& url) {
  // Accepts only addresses under this service's own public prefix; the link id is the text from
  // the prefix up to the next slash or the end.
  const std::string prefix = m_publicUrl + "/f/";
  if (url.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t end = url.find('/', prefix.size());
  const std::string linkId = url.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
  if (linkId.empty()) return false;
  auto file = m_store.FindFileByLink(linkId, false);
  // The whole URL must equal the stored file's own address, so a known link id followed by a
  // different path still fails.
  return file && url == ResultUrl(*file);
}

PageState Service::PageStateOf(const std::vector<ReportRecord>& reports) {
  // A flood of reports may repeat one URL: each is looked up once.
  std::map<std::string, bool> seen;
  // The map lives for one call only, so each distinct URL costs one store lookup per page or
  // status request.
  return StateOf(reports, [&](const std::string& url) {
    auto [it, fresh] = seen.emplace(url, false);
    if (fresh) it->second = IsOwnFileUrl(url);
    return it->second;
  });
}

}  // namespace chunkup::service
