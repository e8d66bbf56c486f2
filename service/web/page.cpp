/*
 * Builds the service's HTML pages as whole strings, each carrying the shared style sheet, and the
 * JSON state that the upload page's script polls for. RenderUploadPage draws the first view on the
 * server; its embedded script then asks /g/status/<id> every second and redraws the same elements
 * from the "page" object that PageStateJson writes, so element ids, field names and kind words
 * must agree across the two. The file list and the missing-file page are static apart from the
 * data passed in. Every text from reports or the store goes through HtmlEscape before it reaches
 * the markup.
 */
#include "service/web/page.h"

#include <cstdio>
#include <ctime>

#include "service/text/form.h"

namespace chunkup::service {

namespace {

// Below 1024 the count is written exactly, with the singular only for 1; above that the value is
// divided by 1024 until it is under 1024 or reaches TiB, so 1536 gives "1.50 KiB" and larger
// values stay in TiB.
std::string HumanSize(int64_t bytes) {
  static const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double v = double(bytes);
  int unit = 0;
  while (v >= 1024 && unit < 4) v /= 1024, ++unit;
  char buffer[32];
  // Precision shrinks as the number grows, giving about three significant digits: 1.5 prints as
  // "1.50", 15.5 as "15.5" and 155.4 as "155".
  std::snprintf(buffer, sizeof buffer, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, kUnits[unit]);
  return buffer;
}

// Indexed by PageState::Kind, so the order must match the enum; the words are also the body class
// names the style sheet keys on and the kind values the page script accepts.
const char* const kKinds[] = {"unknown", "uploading", "done", "failed"};

// Where a reader goes from any page.
const char* kNavigation = "<nav class=\"links\"><a id=\"home\" href=\"/\">Home</a>"
                          "<a id=\"files\" href=\"/f/\">Stored files</a></nav>";

// The words for how a failed upload ended.
std::string FailedText(const std::string& ending) {
  // Each known ending gets its own sentence; anything else, including "failed" and "", falls to
  // the general one, which is also the script's fallback text for a failed upload.
  if (ending == "cancelled") return "The upload was cancelled: no file was stored.";
  if (ending == "refused") return "The service refused the upload: no file was stored.";
  if (ending == "timeout") return "The service did not answer in time: no file was stored.";
  if (ending == "transfer-failed") return "A part of the file could not be sent: no file was stored.";
  return "The upload did not finish: no file was stored.";
}

// Only absolute http or https addresses are shown as links, the same test the page script applies
// with its own pattern.
bool IsWebUrl(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// Shared by every page; the body class set by the server and by the script (unknown, uploading,
// done, failed, home) picks the colours and hides the bar, row and next-step text per state.
const char* kStyle = R"(
  :root { color-scheme: light; }
  body { margin: 0; font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
         background: #f3f5f8; color: #1d2430; }
  header { background: #1f3b63; color: #fff; padding: 14px 24px; font-weight: 600; letter-spacing: .02em; }
  main { max-width: 640px; margin: 40px auto; padding: 0 16px; }
  .card { background: #fff; border-radius: 10px; box-shadow: 0 1px 4px rgba(0,0,0,.12); padding: 24px 28px; }
  h1 { font-size: 1.35em; margin: 0 0 4px; word-break: break-all; }
  .meta { color: #5b6678; margin-bottom: 18px; }
  .bar { height: 18px; background: #e3e8ef; border-radius: 9px; overflow: hidden; }
  .fill { height: 100%; background: #2f7de1; width: 0; transition: width .4s ease; }
  .done .fill { background: #2e9e5b; }
  .failed .fill { background: #c94040; }
  .row { display: flex; justify-content: space-between; margin-top: 8px; color: #3a4557; }
  .percent { font-weight: 600; }
  .state { margin-top: 18px; font-weight: 600; }
  .failed .state { color: #b02f2f; }
  .done .state { color: #237a46; }
  .result { margin-top: 10px; word-break: break-all; }
  .result a { color: #1f5fbf; }
  .unknown h1 { color: #5b6678; }
  /* A failed or cancelled upload left no file: no bar, no percentage. */
  .failed .bar, .failed .row { display: none; }
  .home p { margin: 0 0 12px; }
  .home a { color: #1f5fbf; }
  code { word-break: break-all; }
  main.wide { max-width: 960px; }
  table { width: 100%; border-collapse: collapse; }
  th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid #e3e8ef; vertical-align: top; }
  th { color: #5b6678; font-weight: 600; }
  td.size, th.size { text-align: right; white-space: nowrap; }
  td.name { word-break: break-all; }
  td.name a { color: #1f5fbf; }
  td.when span { white-space: nowrap; }
  td.linkid code { white-space: nowrap; word-break: normal; }
  .next { display: none; margin-top: 10px; }
  .failed .next { display: block; }
  nav.links { margin-top: 16px; }
  nav.links a { color: #1f5fbf; margin-right: 16px; }
  @media (max-width: 600px) {
    main { margin: 16px auto; padding: 0 8px; }
    .card { padding: 16px 14px; }
    th, td { padding: 6px 4px; }
    /* The link id is part of every file's address; a phone has no room for it twice. */
    th.linkid, td.linkid { display: none; }
  }
  .pages a { color: #1f5fbf; margin-right: 16px; }
  footer { text-align: center; color: #8a94a6; font-size: .85em; margin-top: 18px; }
)";

// The page script polls the status document and redraws the state in it.
const char* kScript = R"(
(function () {
  var uuid = document.body.getAttribute('data-uuid');
  if (!uuid) return;
  function human(n) {
    var units = ['KiB', 'MiB', 'GiB', 'TiB'];
    if (n < 1024) return n + (n === 1 ? ' byte' : ' bytes');
    var v = n, u = -1;
    while (v >= 1024 && u < 3) { v /= 1024; u++; }
    return (v < 10 ? v.toFixed(2) : v < 100 ? v.toFixed(1) : v.toFixed(0)) + ' ' + units[u];
  }
  var texts = { unknown: 'No report has arrived for this upload yet.', uploading: 'Uploading\u2026',
                done: 'Upload complete.', failed: 'The upload did not finish: no file was stored.' };
  // The service works the state out (which URL is one of its files, which
  // report fixes name and size); the script only draws it.
  function state(page) {
    var s = { kind: 'unknown', name: '', size: 0, uploaded: 0, speed: 0, percent: 0, url: '' };
    if (!page || !texts.hasOwnProperty(page.kind)) return s;
    s.kind = page.kind; s.name = String(page.name || ''); s.size = Number(page.filesize) || 0;
    s.uploaded = Number(page.uploaded) || 0; s.speed = Number(page.speed) || 0;
    s.percent = Number(page.percent) || 0; s.url = String(page.url || '');
    s.text = String(page.text || '');
    return s;
  }
  function set(id, text) { var e = document.getElementById(id); if (e) e.textContent = text; }
  function draw(s) {
    document.body.className = s.kind;
    if (s.kind !== 'unknown') {
      set('name', s.name || '(no name)');
      document.title = (s.name || 'Upload') + ' \u2013 chunkup';
      set('size', human(s.size));
      set('percent', s.percent + '%');
      set('speed', s.kind === 'uploading' && s.speed > 0 ? human(s.speed) + '/s' : '');
      document.getElementById('fill').style.width = s.percent + '%';
      document.getElementById('bar').setAttribute('aria-valuenow', String(s.percent));
    }
    set('state', s.text || texts[s.kind]);
    var box = document.getElementById('result');
    if (s.url && /^https?:\/\//.test(s.url) && !document.getElementById('result-link')) {
      box.textContent = 'Your file: ';
      var a = document.createElement('a');
      a.id = 'result-link'; a.href = s.url; a.textContent = s.url;
      box.appendChild(a);
    }
  }
  var polls = 0;
  function poll() {
    polls++;
    var xhr = new XMLHttpRequest();
    xhr.open('GET', '/g/status/' + encodeURIComponent(uuid));
    xhr.onload = function () {
      var s = null;
      try { s = state(JSON.parse(xhr.responseText).page); } catch (e) {}
      if (s) draw(s);
      document.body.setAttribute('data-polled', String(polls));
      if (s && (s.kind === 'done' || s.kind === 'failed')) return;
      if (polls < 3600) setTimeout(poll, 1000);
    };
    xhr.onerror = function () { if (polls < 3600) setTimeout(poll, 2000); };
    xhr.send();
  }
  poll();
})();
)";

}  // namespace

// Fully static: it takes no input, so nothing in it needs escaping.
std::string RenderHomePage() {
  return std::string("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                     "<title>chunkup service</title><style>") +
         kStyle +
         "</style></head><body class=\"home\"><header>chunkup</header><main><div class=\"card\">"
         "<h1>chunkup service</h1>"
         "<p class=\"meta\">This service stores files uploaded with chunkup.</p>"
         "<p><a id=\"files\" href=\"/f/\">The stored files</a>: every file with its size, when it was stored "
         "and its address (for clients on this machine, or with the service's admin token).</p>"
         "<p>Every upload also gets a page of its own that shows how it went: the file's name and size, how "
         "much was sent, and then the stored file or why there is none. It shows what the uploader reports, "
         "which may be only once the upload has ended. Its address, <code>/g/upload/&lt;id&gt;</code>, is new "
         "for each upload: the <code>chunkup</code> command prints it under each file (<code>page: ...</code>) "
         "and opens it in the browser, and a program using the library opens it when the upload is "
         "reported.</p>"
         "</div></main></body></html>\n";
}

// The count line, the rows and the Newer/Older links all come from the view as given; the caller
// is expected to have fetched files for the offset and limit it reports.
std::string RenderFileList(const FileListView& view) {
  const auto& files = view.files;
  const int64_t total = view.total, offset = view.offset, limit = view.limit;
  std::string html;
  html += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  html += "<title>Stored files \xE2\x80\x93 chunkup</title><style>" + std::string(kStyle) + "</style></head>";
  html += "<body><header>chunkup</header><main class=\"wide\"><div class=\"card\"><h1>Stored files</h1>";
  html += "<div class=\"meta\" id=\"count\">" + std::to_string(total) + (total == 1 ? " file" : " files");
  // With an offset of 20 and 10 files the line reads "showing 21" to "30"; an empty page, such as
  // an offset past the end, shows only the total.
  if (total > 0 && !files.empty())
    html += ", showing " + std::to_string(offset + 1) + "\xE2\x80\x93" + std::to_string(offset + int64_t(files.size()));
  html += "</div>";
  if (!files.empty()) {
    html += "<table><thead><tr><th>Name</th><th class=\"size\">Size</th><th>Stored (UTC)</th>"
            "<th class=\"linkid\">Link id</th></tr>"
            "</thead><tbody>";
    for (size_t i = 0; i < files.size(); ++i) {
      const FileListView::File& f = files[i];
      char when[64] = "";
      // createdMs is in milliseconds; dividing by 1000 gives the seconds that gmtime_r expects,
      // dropping the fraction.
      std::time_t t = std::time_t(f.createdMs / 1000);
      std::tm tm {};
      // Date and time each stay whole: on a narrow screen the time goes
      // under the date instead of the text breaking anywhere.
      if (gmtime_r(&t, &tm)) std::strftime(when, sizeof when, "<span>%Y-%m-%d</span> <span>%H:%M:%S</span>", &tm);
      // The link, name, size and link id are all escaped; an empty name shows as "(no name)".
      html += "<tr><td class=\"name\"><a href=\"" + HtmlEscape(f.url) + "\">" +
              HtmlEscape(f.name.empty() ? "(no name)" : f.name) + "</a></td><td class=\"size\">" +
              HtmlEscape(HumanSize(f.size)) + "</td><td class=\"when\">" + when + "</td><td class=\"linkid\"><code>" +
              HtmlEscape(f.linkId) +
              "</code></td></tr>";
    }
    html += "</tbody></table>";
  }
  html += "<div class=\"pages\">";
  // Steps back one limit without going below zero: offset 30 with limit 20 links to 10, offset 10
  // with limit 20 links to 0.
  if (offset > 0)
    html += "<a href=\"?offset=" + std::to_string(offset > limit ? offset - limit : 0) + "&amp;limit=" +
            std::to_string(limit) + "\">Newer</a>";
  // Shown only while files remain beyond this page; with limit 0 the next offset would equal this
  // one, so no link is drawn.
  if (offset + int64_t(files.size()) < total && limit > 0)
    html += "<a href=\"?offset=" + std::to_string(offset + limit) + "&amp;limit=" + std::to_string(limit) +
            "\">Older</a>";
  html += "</div>" + std::string(kNavigation) + "</div><footer>Also as JSON: <code>?format=json</code></footer></main></body></html>\n";
  return html;
}

// Like the home page it is fixed text; the caller chooses the status code.
std::string RenderMissingFilePage() {
  return std::string("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                     "<title>No such file \xE2\x80\x93 chunkup</title><style>") +
         kStyle +
         "</style></head><body class=\"missing\"><header>chunkup</header><main><div class=\"card\">"
         "<h1 id=\"name\">No such file</h1>"
         "<p class=\"meta\" id=\"state\">The service holds no file at this address: it was deleted, or the "
         "address is not complete.</p>"
         "<p>The list of stored files has the address of every file the service holds; a file uploaded again "
         "gets a new address.</p>" +
         kNavigation + "</div></main></body></html>\n";
}

// A plain substring search: "text/html" anywhere in the header counts, whatever else the header
// lists.
bool BrowserAsks(const std::string& accept) { return accept.find("text/html") != std::string::npos; }

// The keys here are the ones the page script's state() reads; the script treats a missing or
// non-numeric number as 0 and an unknown kind as "unknown".
Json::Value PageStateJson(const PageState& s) {
  Json::Value page(Json::objectValue);
  page["kind"] = kKinds[s.kind];
  page["name"] = s.name;
  page["filesize"] = Json::Int64(s.fileSize);
  page["uploaded"] = Json::Int64(s.uploaded);
  page["speed"] = Json::Int64(s.speed);
  page["percent"] = s.percent;
  page["url"] = s.resultUrl;
  page["ending"] = s.ending;
  // The words the page shows: the service's, so a failed upload's ending
  // is put in one place.
  page["text"] = s.kind == PageState::kFailed ? FailedText(s.ending) : std::string();
  return page;
}

// Draws the same elements the script later rewrites (name, size, percent, speed, bar, fill, state,
// result, result-link), so a reader without script still sees the state as it was when the page
// was made.
std::string RenderUploadPage(const std::string& uuid, const PageState& s, bool validId) {
  std::string kind = kKinds[s.kind];
  std::string stateText;
  switch (s.kind) {
    case PageState::kUnknown:
      // An invalid id also arrives here as kUnknown, so validId alone separates "nothing yet" from
      // "no such page".
      stateText = validId ? "No report has arrived for this upload yet." : "This is not a valid upload page address.";
      break;
    case PageState::kUploading: stateText = "Uploading\xE2\x80\xA6"; break;
    case PageState::kDone: stateText = "Upload complete."; break;
    case PageState::kFailed: stateText = FailedText(s.ending); break;
  }
  bool known = s.kind != PageState::kUnknown;
  std::string title = known ? (s.name.empty() ? std::string("Upload") : s.name) + " \xE2\x80\x93 chunkup"
                            : std::string("Unknown upload \xE2\x80\x93 chunkup");
  std::string pct = std::to_string(s.percent);
  std::string html;
  html += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  html += "<title>" + HtmlEscape(title) + "</title>";
  // Without script the page still follows the upload, more slowly.
  if (validId && s.kind != PageState::kDone && s.kind != PageState::kFailed)
    html += "<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript>";
  html += "<style>" + std::string(kStyle) + "</style></head>";
  // data-uuid is written only for a valid id; the script quits when it is missing, and it is not
  // even included in that case.
  html += "<body class=\"" + kind + "\"" + (validId ? " data-uuid=\"" + HtmlEscape(uuid) + "\"" : "") + ">";
  html += "<header>chunkup</header><main><div class=\"card\">";
  html += "<h1 id=\"name\">" + HtmlEscape(known ? (s.name.empty() ? "(no name)" : s.name) : "Unknown upload") + "</h1>";
  html += "<div class=\"meta\">Size: <span id=\"size\">" + (known ? HtmlEscape(HumanSize(s.fileSize)) : "\xE2\x80\x94") +
          "</span></div>";
  html += "<div class=\"bar\" id=\"bar\" role=\"progressbar\" aria-valuemin=\"0\" aria-valuemax=\"100\" aria-valuenow=\"" +
          pct + "\"><div class=\"fill\" id=\"fill\" style=\"width:" + pct + "%\"></div></div>";
  html += "<div class=\"row\"><span class=\"percent\" id=\"percent\">" + (known ? pct + "%" : "") +
          "</span><span id=\"speed\">" +
          (s.kind == PageState::kUploading && s.speed > 0 ? HtmlEscape(HumanSize(s.speed)) + "/s" : "") +
          "</span></div>";
  html += "<div class=\"state\" id=\"state\">" + HtmlEscape(stateText) + "</div>";
  html += "<div class=\"result\" id=\"result\">";
  // The link is written once here; the script adds one only while no result-link element exists,
  // so the two never duplicate it.
  if (!s.resultUrl.empty() && IsWebUrl(s.resultUrl))
    html += "Your file: <a id=\"result-link\" href=\"" + HtmlEscape(s.resultUrl) + "\">" + HtmlEscape(s.resultUrl) + "</a>";
  html += "</div>";
  // Always present in the markup; the style sheet shows it only when the body class is "failed".
  html += "<p class=\"next\" id=\"next\">To finish it, run the same upload again: what the service already "
          "holds is not sent again.</p>";
  html += std::string(kNavigation) + "</div>";
  // The id is any text without a slash from the address, so only its first 64 characters are
  // shown.
  html += "<footer>Upload " + HtmlEscape(uuid.size() <= 64 ? uuid : uuid.substr(0, 64)) + "</footer></main>";
  if (validId) html += "<script>" + std::string(kScript) + "</script>";
  html += "</body></html>\n";
  return html;
}

}  // namespace chunkup::service
