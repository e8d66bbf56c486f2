// The upload page as people see it: rendered by real headless Chromium after
// the reports the library sends, script included.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/service/service_test_util.h"
#include "tests/support/temp_dir.h"

namespace chunkup::testing {
namespace {

const char* kChromium = "/usr/bin/chromium";

// The page's DOM after its script has run (a virtual-time budget lets the
// status poll finish), or "" when Chromium failed.
std::string RenderedDom(const std::string& url, const std::string& extraFlags = "") {
  std::string base = std::filesystem::temp_directory_path().string() + "/chunkup-chromium-XXXXXX";
  std::vector<char> pattern(base.begin(), base.end());
  pattern.push_back('\0');
  if (!::mkdtemp(pattern.data())) return "";
  const std::string profile = pattern.data();
  const std::string command = std::string("timeout 90 ") + kChromium +
                              " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                              " --disable-background-networking --disable-component-update --disable-sync"
                              " --user-data-dir='" + profile + "' --virtual-time-budget=3000" +
                              (extraFlags.find("--screenshot") == std::string::npos ? " --dump-dom" : "") + extraFlags +
                              " '" + url + "' 2>/dev/null";
  std::string dom;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) dom.append(buffer, n);
    ::pclose(pipe);
  }
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  return dom;
}

// Escapes `text` for a double-quoted HTML attribute.
std::string AttributeText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

// The pages, each in a frame `width` CSS pixels wide (headless Chromium keeps
// its window at least 500 px wide, a frame can be narrower; the pages' media
// queries answer to the frame's width). For each page: "scrollWidth
// viewportWidth display-of-the-bar link-id-lines" (the most lines one link id
// of the file list takes; 0 where none shows). A PNG of the frames goes to
// `screenshot`.
std::vector<std::string> Layouts(const std::vector<std::string>& pages, int width, const std::string& dir,
                                 const std::string& screenshot) {
  constexpr int kFrameHeight = 700;
  std::string harness = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0\">";
  for (size_t i = 0; i < pages.size(); ++i) {
    harness += "<iframe id=\"f" + std::to_string(i) + "\" style=\"display:block;border:0;width:" +
               std::to_string(width) + "px;height:" + std::to_string(kFrameHeight) + "px\" srcdoc=\"" +
               AttributeText(pages[i]) + "\"></iframe>";
  }
  harness += R"(<script>
    window.addEventListener('load', function () {
      for (var i = 0; document.getElementById('f' + i); i++) {
        var w = document.getElementById('f' + i).contentWindow, d = w.document, bar = d.getElementById('bar');
        var ids = d.querySelectorAll('td.linkid code'), lines = 0;
        for (var k = 0; k < ids.length; k++) lines = Math.max(lines, ids[k].getClientRects().length);
        document.documentElement.setAttribute('data-layout-' + i, d.documentElement.scrollWidth + ' ' +
            d.documentElement.clientWidth + ' ' + (bar ? w.getComputedStyle(bar).display : '-') + ' ' + lines);
      }
    });</script></body></html>)";
  const std::string file = dir + "/harness-" + std::to_string(width) + ".html";
  std::ofstream(file) << harness;
  const std::string window = " --window-size=" + std::to_string(std::max(width, 500)) + "," +
                             std::to_string(kFrameHeight * static_cast<int>(pages.size()));
  const std::string dom = RenderedDom("file://" + file, window);
  RenderedDom("file://" + file, window + " --screenshot='" + screenshot + "'");
  std::vector<std::string> layouts;
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string key = "data-layout-" + std::to_string(i) + "=\"";
    const size_t at = dom.find(key);
    layouts.push_back(at == std::string::npos ? "<none>"
                                               : dom.substr(at + key.size(), dom.find('"', at + key.size()) - at - key.size()));
  }
  return layouts;
}

// Text of the element with this id (its first child text, enough for these pages).
std::string ElementText(const std::string& dom, const std::string& id) {
  size_t at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "<missing>";
  size_t start = dom.find('>', at);
  size_t end = dom.find('<', start);
  return dom.substr(start + 1, end - start - 1);
}

class UploadPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  }
  void Report(const std::string& uuid, const std::string& query) {
    long status = 0;
    m_service.Post("/g/receive/" + uuid + "?" + query, "null\n", &status);
    ASSERT_EQ(status, 200) << query;
  }
  std::string Page(const std::string& uuid) { return RenderedDom(m_service.BaseUrl() + "/g/upload/" + uuid); }
  // Deletes the file at `url` (".../f/LINKID/name"); the status.
  long DeleteFile(const std::string& url) {
    const size_t at = url.find("/f/") + 3;
    return m_service.Request("DELETE", "/f/" + url.substr(at, url.find('/', at) - at)).status;
  }

  ServiceProcess m_service;
};

TEST_F(UploadPage, FollowsAnUploadFromFirstReportToResultLink) {
  const std::string uuid = "1b4e28ba-2d6f-4a2c-9f1b-3c2e6a7d8f90";
  Report(uuid, "filesize=10485760&uploaded=0&speed=0&name=holiday+photos+%c3%a9t%c3%a9.zip");
  Report(uuid, "filesize=10485760&uploaded=4404019&speed=1258291&name=holiday+photos+%c3%a9t%c3%a9.zip");
  std::string during = Page(uuid);
  ASSERT_FALSE(during.empty()) << "Chromium gave no DOM";
  EXPECT_NE(during.find("data-polled"), std::string::npos) << "the page script did not run";
  EXPECT_EQ(ElementText(during, "name"), "holiday photos \xc3\xa9t\xc3\xa9.zip");
  EXPECT_EQ(ElementText(during, "percent"), "41%");
  EXPECT_EQ(ElementText(during, "size"), "10.0 MiB");
  EXPECT_EQ(ElementText(during, "speed"), "1.20 MiB/s");
  EXPECT_EQ(during.find("id=\"result-link\""), std::string::npos);

  const std::string url = UploadWhole(m_service, "holiday photos.zip", MakeBytes(100, 7));
  ASSERT_NE(url.find("/f/"), std::string::npos) << url;
  Report(uuid, "filesize=10485760&uploaded=10485760&speed=0&name=holiday+photos+%c3%a9t%c3%a9.zip&url=" +
                   PercentEncodeAll(url));
  std::string after = Page(uuid);
  EXPECT_EQ(ElementText(after, "percent"), "100%");
  EXPECT_EQ(ElementText(after, "state"), "Upload complete.");
  EXPECT_NE(after.find("id=\"result-link\" href=\"" + url + "\""), std::string::npos) << after;
}

TEST_F(UploadPage, SaysSoForAFailedOrUnknownUpload) {
  const std::string failed = "2c5f39cb-3e70-4b3d-8a2c-4d3f7b8e9fa1";
  Report(failed, "filesize=1000&uploaded=0&speed=0&name=a.txt");
  Report(failed, "filesize=1000&uploaded=1000&speed=0&name=a.txt");  // last report, no URL
  std::string dom = Page(failed);
  EXPECT_EQ(ElementText(dom, "state"), "The upload did not finish: no file was stored.");
  EXPECT_EQ(ElementText(dom, "percent"), "100%");  // kept in the page, hidden with the bar (see Layout below)
  EXPECT_EQ(dom.find("id=\"result-link\""), std::string::npos);

  std::string unknown = Page("3d6a4adc-4f81-4c4e-9b3d-5e4a8c9fab02");
  EXPECT_EQ(ElementText(unknown, "state"), "No report has arrived for this upload yet.");
}

// A failed upload's page says how it ended when the last report tells
// (state=...), offers the next step and links home and to the file list; a
// browser asking for a file that is gone gets a page, not JSON.
TEST_F(UploadPage, FailedCancelledAndMissingPagesSayWhichAndLeadOn) {
  struct Case {
    std::string uuid, state, words;
  };
  const Case cases[] = {
      {"8dbf9f21-9ed6-4193-8a82-ad9fd1e2f057", "", "The upload did not finish: no file was stored."},
      {"9ec0a032-afe7-42a4-9b93-be0ae2f30168", "cancelled", "The upload was cancelled: no file was stored."},
      {"afd1b143-b0f8-43b5-8ca4-cf1bf3041279", "refused", "The service refused the upload: no file was stored."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Report(c.uuid, "filesize=1000&uploaded=0&speed=0&name=a.txt");
    Report(c.uuid, "filesize=1000&uploaded=1000&speed=0&name=a.txt" + (c.state.empty() ? "" : "&state=" + c.state));
    const std::string dom = Page(c.uuid);
    EXPECT_NE(dom.find("data-polled"), std::string::npos) << "the page script did not run";
    EXPECT_EQ(ElementText(dom, "state"), c.words);
    EXPECT_NE(ElementText(dom, "next").find("run the same upload again"), std::string::npos) << dom;
    EXPECT_NE(dom.find("id=\"home\" href=\"/\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("id=\"files\" href=\"/f/\""), std::string::npos) << dom;
  }
  // A state word on a report of an upload that went well changes nothing.
  const std::string running = "b0e2c254-c109-46c6-9db5-d02c1514838a";
  Report(running, "filesize=1000&uploaded=10&speed=5&name=a.txt&state=cancelled");
  EXPECT_EQ(ElementText(Page(running), "state"), "Uploading\xE2\x80\xA6");

  const std::string url = UploadWhole(m_service, "gone.txt", MakeBytes(10, 4));
  ASSERT_EQ(DeleteFile(url), 200);
  long status = 0;
  const std::string missing = RenderedDom(url);
  EXPECT_EQ(ElementText(missing, "name"), "No such file") << missing;
  EXPECT_NE(missing.find("href=\"/f/\""), std::string::npos) << missing;
  // A program that asks for data still gets JSON.
  m_service.Get(url, &status);
  EXPECT_EQ(status, 404);
}

TEST_F(UploadPage, NameAndUrlFromReportsCannotInjectMarkupOrScript) {
  const std::string uuid = "4e7b5bed-5a92-4d5f-8c4e-6f5b9daebc13";
  // name <img src=x onerror=document.title='owned'>, url javascript:alert(1)
  Report(uuid, "filesize=5&uploaded=5&speed=0&name=%3cimg+src%3dx+onerror%3ddocument.title%3d%27owned%27%3e"
               "&url=javascript%3aalert(1)");
  std::string dom = Page(uuid);
  EXPECT_EQ(ElementText(dom, "name"), "&lt;img src=x onerror=document.title='owned'&gt;");
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_EQ(dom.find("owned</title>"), std::string::npos);
  EXPECT_EQ(dom.find("id=\"result-link\""), std::string::npos);
}

// Every page fits a desktop window and a phone: nothing wider than the
// viewport at 1200 and at 400 px. A failed upload's page shows no bar; a
// running one does. The home page links the file list.
TEST_F(UploadPage, PagesFitWideAndNarrowScreens) {
  // Files whose names and addresses are long, to give the list something to fit.
  UploadWhole(m_service, "holiday video 2026 final cut for the family archive (edited).mkv", MakeBytes(3000, 1));
  const std::string longUrl = UploadWhole(m_service, std::string(90, 'x') + ".bin", MakeBytes(2000, 2));
  UploadWhole(m_service, "a.txt", MakeBytes(10, 3));
  const std::string done = "5a8c6cfe-6ba3-4e60-9d5f-7a6caebfcd24", failed = "6b9d7d0f-7cb4-4f71-8e60-8b7dbfc0de35",
                    running = "7cae8e10-8dc5-4082-9f71-9c8ec0d1ef46", cancelled = "c1f3d365-d21a-47d7-aeb5-e1263e2e94ab";
  const std::string name = "name+" + std::string(70, 'n') + ".bin";
  Report(done, "filesize=5000&uploaded=5000&speed=0&name=" + name + "&url=" + PercentEncodeAll(longUrl));
  Report(failed, "filesize=5000&uploaded=0&speed=0&name=" + name);
  Report(failed, "filesize=5000&uploaded=5000&speed=0&name=" + name);
  Report(running, "filesize=5000&uploaded=2000&speed=1000&name=" + name);
  Report(cancelled, "filesize=5000&uploaded=0&speed=0&name=" + name);
  Report(cancelled, "filesize=5000&uploaded=5000&speed=0&state=cancelled&name=" + name);
  const std::string gone = UploadWhole(m_service, "gone " + std::string(60, 'g') + ".bin", MakeBytes(10, 5));
  ASSERT_EQ(DeleteFile(gone), 200);

  const std::string home = m_service.Get("/");
  EXPECT_NE(home.find("href=\"/f/\""), std::string::npos) << home;
  EXPECT_NE(home.find("/g/upload/"), std::string::npos) << home;
  const std::vector<std::string> names = {"home", "file list", "done", "failed", "running", "cancelled", "missing"};
  const std::vector<std::string> pages = {home,
                                          m_service.Get("/f/"),
                                          m_service.Get("/g/upload/" + done),
                                          m_service.Get("/g/upload/" + failed),
                                          m_service.Get("/g/upload/" + running),
                                          m_service.Get("/g/upload/" + cancelled),
                                          m_service.Request("GET", gone, "", {"Accept: text/html"}).body};
  ASSERT_NE(pages[6].find("No such file"), std::string::npos) << pages[6];
  ASSERT_NE(pages[1].find("holiday video"), std::string::npos) << pages[1];

  TempDir dir;
  for (int width : {1200, 400}) {
    const std::string screenshot = dir.PathOf("pages-" + std::to_string(width) + ".png");
    const std::vector<std::string> layouts = Layouts(pages, width, dir.path().string(), screenshot);
    EXPECT_GT(std::filesystem::exists(screenshot) ? std::filesystem::file_size(screenshot) : 0, 1000u) << width;
    for (size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(names[i] + " at " + std::to_string(width) + " px: " + layouts[i]);
      std::istringstream fields(layouts[i]);
      int scrollWidth = -1, viewport = -1, linkIdLines = -1;
      std::string bar;
      ASSERT_TRUE(fields >> scrollWidth >> viewport >> bar >> linkIdLines);
      EXPECT_GT(viewport, width - 30);  // the frame's width, less a scroll bar
      EXPECT_LE(scrollWidth, viewport);
      const bool ended = names[i] == "failed" || names[i] == "cancelled";
      const std::string expectedBar = ended ? "none" : names[i] == "done" || names[i] == "running" ? "block" : "-";
      EXPECT_EQ(bar, expectedBar);
      // The list shows link ids whole on one line where it shows them (a
      // phone has no room for them).
      if (names[i] == "file list") {
        EXPECT_EQ(linkIdLines, width >= 1200 ? 1 : 0);
      }
    }
  }
}

}  // namespace
}  // namespace chunkup::testing
