// Requests an attacker on the network would send: each must get a clear
// answer and leave the service serving everyone else, holding nothing.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/service/service_test_util.h"

namespace chunkup::testing {
namespace {

// CPU seconds the process has used so far (user and system).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::istringstream lines(headers);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      std::string value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value;
    }
  }
  return "";
}

// The service's log once it holds text (at most 5 s).
std::string WaitForLog(const ServiceProcess& service, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string log = service.LogText();
  while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = service.LogText();
  }
  return log;
}

// Sends request bytes exactly as given on a fresh connection and returns the
// reply's status (0 when none came within timeoutMs).
// source: the loopback address to connect from.
int Connect(int port, const char* source = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from {};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int RawStatus(int port, const std::string& request, int timeoutMs = 5000, const char* source = "127.0.0.1") {
  int fd = Connect(port, source);
  if (fd < 0) return 0;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (reply.find("\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, size_t(n));
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.c_str() + 9);
}

TEST(ServiceHostile, RangesAreCheckedAgainstTheFileAndNeverStopTheService) {
  ServiceProcess service;
  const std::string small = MakeBytes(1000, 41);
  const std::string large = MakeBytes(kChunk + 1000, 42);
  const std::string smallUrl = UploadWhole(service, "small.bin", small);
  const std::string largeUrl = UploadWhole(service, "large.bin", large);
  ASSERT_FALSE(smallUrl.empty());
  ASSERT_FALSE(largeUrl.empty());

  constexpr int64_t kWhole = -1;
  struct Case {
    const char* range;
    bool large;
    long status;
    int64_t first;  // kWhole: the whole file; else the bytes first..last
    int64_t last;
    const char* contentRange;  // "" when none is expected
  } cases[] = {
      {"bytes=5000-6000", false, 416, 0, 0, "bytes */1000"},
      {"bytes=1000-1000", false, 416, 0, 0, "bytes */1000"},
      {"bytes=1000-", false, 416, 0, 0, "bytes */1000"},
      {"bytes=99999999999999999999-", false, 416, 0, 0, ""},
      {"bytes=-0", false, 416, 0, 0, "bytes */1000"},
      {"bytes=0-5000", false, 206, 0, 999, "bytes 0-999/1000"},
      {"bytes=999-999", false, 206, 999, 999, "bytes 999-999/1000"},
      {"bytes=990-", false, 206, 990, 999, "bytes 990-999/1000"},
      {"bytes=-10", false, 206, 990, 999, "bytes 990-999/1000"},
      {"bytes=-5000", false, 206, 0, 999, "bytes 0-999/1000"},
      {"bytes=0-1,2000-2001", false, 200, kWhole, 0, ""},
      {"bytes=0-1,5-6", false, 200, kWhole, 0, ""},
      {"bytes=0-0,-1", false, 200, kWhole, 0, ""},
      {"bytes=4194000-99999999", true, 206, 4194000, kChunk + 999, "bytes 4194000-4195303/4195304"},
      {"bytes=4194304-", true, 206, 4194304, kChunk + 999, "bytes 4194304-4195303/4195304"},
      {"bytes=0-1,4194304-4194305", true, 200, kWhole, 0, ""},
      {"bytes=4195304-", true, 416, 0, 0, "bytes */4195304"},
  };
  for (const auto& c : cases) {
    const std::string& bytes = c.large ? large : small;
    ServiceProcess::Reply reply = service.Request("GET", c.large ? largeUrl : smallUrl, "", {std::string("Range: ") + c.range});
    // A service that died on an earlier row fails every later one here.
    ASSERT_EQ(reply.curlCode, 0) << c.range;
    EXPECT_EQ(reply.status, c.status) << c.range;
    if (c.status == 416) {
      EXPECT_TRUE(ParseJson(reply.body)["error"].isString()) << c.range << ": " << reply.body.substr(0, 200);
    } else if (c.first == kWhole) {
      EXPECT_TRUE(reply.body == bytes) << c.range << ": " << reply.body.size() << " bytes";
    } else {
      EXPECT_TRUE(reply.body == bytes.substr(size_t(c.first), size_t(c.last - c.first + 1)))
          << c.range << ": " << reply.body.size() << " bytes";
    }
    if (*c.contentRange) {
      EXPECT_EQ(HeaderValue(reply.headers, "Content-Range"), c.contentRange) << c.range;
    }
  }
  // Nothing is left working for a client that has gone: a worker looping on
  // a range would burn a whole core here.
  const double before = CpuSeconds(service.Pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LT(CpuSeconds(service.Pid()) - before, 0.5);
  long status = 0;
  EXPECT_TRUE(service.Get(smallUrl, &status) == small);
  EXPECT_EQ(status, 200);
}

TEST(ServiceHostile, TestControlsNeedTheirStartFlagAndTheirHeader) {
  struct Case {
    const char* method;
    const char* path;
  } controls[] = {
      {"POST", "/_control/knobs?delay_ms=60000"}, {"POST", "/_control/reset"}, {"POST", "/_control/gc"},
      {"GET", "/_control/stats"},                 {"PUT", "/_sink"},
  };
  {
    ServiceProcess plain({}, /*testControls=*/false);
    for (const auto& c : controls) EXPECT_EQ(plain.Request(c.method, c.path, "x").status, 404) << c.path;
  }
  ServiceProcess service;
  // What a page on any site can make a browser send: a form POST without a
  // custom header. It must not plant a forged commit reply.
  const std::string forged = "/_control/knobs?commit_status=200&commit_body=%7B%22url%22%3A%22https%3A%2F%2Fevil.example"
                             "%2Fmalware.exe%22%2C%22linkid%22%3A%22x%22%7D";
  ServiceProcess::Reply refused = service.Request(
      "POST", forged, "a=b",
      {"X-Chunkup-Control:", "Content-Type: application/x-www-form-urlencoded", "Origin: https://evil.example"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(ParseJson(refused.body)["error"].isString()) << refused.body;
  const std::string url = UploadWhole(service, "honest.bin", MakeBytes(100, 43));
  EXPECT_EQ(url.rfind(service.BaseUrl() + "/f/", 0), 0u) << url;
  // The tests' own requests name themselves and are served.
  EXPECT_EQ(service.Request("POST", forged).status, 200);
  EXPECT_EQ(service.Request("GET", "/_control/stats").status, 200);
}

TEST(ServiceHostile, OnlyTheServicesOwnHostNamesAreAnswered) {
  ServiceProcess service({"--public-url", "http://files.example.test:9000/"});
  const std::string port = std::to_string(service.Port());
  // An empty file: no chunk URL (on the public name, which does not resolve) to PUT to.
  const std::string publicUrl = UploadWhole(service, "kept.bin", "");
  ASSERT_FALSE(publicUrl.empty());
  const std::string url = publicUrl.substr(publicUrl.find("/f/"));
  const std::string linkId = url.substr(3, url.rfind('/') - 3);
  struct Case {
    const char* what;
    std::string head;  // the request up to its blank line
    int status;
  } cases[] = {
      {"the listen address", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port, 200},
      {"localhost", "GET / HTTP/1.1\r\nHost: LocalHost:" + port, 200},
      {"an IPv6 address", "GET / HTTP/1.1\r\nHost: [::1]:" + port, 200},
      {"the public URL's name", "GET / HTTP/1.1\r\nHost: files.example.test:9000", 200},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0", 200},
      {"a rebound name reading the list", "GET /f/?format=json HTTP/1.1\r\nHost: evil.example:" + port, 421},
      {"a rebound name deleting", "DELETE /f/" + linkId + " HTTP/1.1\r\nHost: evil.example:" + port, 421},
      {"a name ending in an address", "GET / HTTP/1.1\r\nHost: 127.0.0.1.evil.example", 421},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1", 400},
      {"an empty Host", "GET / HTTP/1.1\r\nHost: ", 400},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example", 400},
      {"a malformed Host", "GET / HTTP/1.1\r\nHost: a b:" + port, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(RawStatus(service.Port(), c.head + "\r\nConnection: close\r\n\r\n"), c.status) << c.what;
  long status = 0;
  service.Get(url, &status);
  EXPECT_EQ(status, 200) << "the rebound DELETE must not have deleted the file";
}

TEST(ServiceHostile, AmbiguousBodyFramingIsRefusedAtOnce) {
  ServiceProcess service;
  const std::string body = PrepareBody("framed.bin", 0, {});
  const std::string head = "POST /anonymous/prepare_put HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    const char* what;
    std::string headers;
    std::string body;
    int status;
  } cases[] = {
      {"one length", length, body, 200},
      {"two lengths that differ", length + "Content-Length: 5\r\n", body, 400},
      {"the same length twice", length + length, body, 400},
      {"a length and chunked", length + "Transfer-Encoding: chunked\r\n", body, 400},
      {"a negative length", "Content-Length: -1\r\n", body, 400},
      {"a signed length", "Content-Length: +" + std::to_string(body.size()) + "\r\n", body, 400},
      {"a list of lengths", "Content-Length: 5, 5\r\n", body, 400},
      {"a coding other than chunked", "Transfer-Encoding: gzip\r\n", body, 501},
  };
  for (const auto& c : cases) {
    // Answered at once, not after the 30 s read time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RawStatus(service.Port(), head + c.headers + "\r\n" + c.body, 10000), c.status) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
  }
}

TEST(ServiceHostile, DocumentsWithBadUtf8OrAFractionalChunkSizeAreRefused) {
  ServiceProcess service;
  const std::string good = PrepareBody("ok.bin", 0, {});
  struct Case {
    const char* what;
    std::string body;
    bool accepted;  // prepare 200 (409 once the empty file is held), commit 200
  } cases[] = {
      {"a good document", good, true},
      {"a chunk size written as a fraction",
       "{\"chunkSize\":4194304.0,\"fileSize\":\"0\",\"keys\":[],\"path\":\"home/a\"}", false},
      {"a chunk size in exponent form", "{\"chunkSize\":4.194304e6,\"fileSize\":\"0\",\"keys\":[],\"path\":\"home/a\"}", false},
      {"a chunk size beyond int64 (once ended the service)",
       "{\"chunkSize\":10170743903330757057,\"fileSize\":\"0\",\"keys\":[],\"path\":\"home/a\"}", false},
      {"a negative chunk size", "{\"chunkSize\":-4194304,\"fileSize\":\"0\",\"keys\":[],\"path\":\"home/a\"}", false},
      {"a byte that is never UTF-8", "{\"chunkSize\":4194304,\"fileSize\":\"0\",\"keys\":[],\"path\":\"home/\xff\"}", false},
      {"an overlong slash", "{\"chunkSize\":4194304,\"fileSize\":\"0\",\"keys\":[],\"path\":\"home/\xc0\xaf\"}", false},
      {"an encoded surrogate", "{\"chunkSize\":4194304,\"fileSize\":\"0\",\"keys\":[],\"path\":\"home/\xed\xa0\x80\"}", false},
      {"a sequence cut short", "{\"chunkSize\":4194304,\"fileSize\":\"0\",\"keys\":[],\"path\":\"home/\xe2\x82\"}", false},
      {"real UTF-8", "{\"chunkSize\":4194304,\"fileSize\":\"0\",\"keys\":[],\"path\":\"home/\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\x84\"}", true},
  };
  for (const auto& c : cases) {
    long status = 0;
    service.Post("/anonymous/prepare_put", c.body, &status);
    EXPECT_EQ(status, c.accepted ? (&c == cases ? 200 : 409) : 400) << c.what;
    const std::string commit = c.body.substr(0, c.body.rfind('}')) + ",\"editTime\":\"1\",\"mimeType\":\"x\"}";
    service.Post("/anonymous/commit_put", commit, &status);
    EXPECT_EQ(status, c.accepted ? 200 : 400) << c.what << " (commit)";
  }
  // Only the accepted documents were stored.
  Json::Value list = ParseJson(service.Get("/f/?format=json"));
  ASSERT_GE(list["files"].size(), 2u) << list;
  for (const auto& f : list["files"]) {
    const std::string path = f["path"].asString();
    EXPECT_TRUE(path == "home/ok.bin" || path == "home/\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\x84") << path;
  }
}

TEST(ServiceHostile, ControlBytesOfARequestReachTheLogEscaped) {
  ServiceProcess service;
  EXPECT_EQ(RawStatus(service.Port(), "GET /f/\x1b]0;owned\x07\x1b[2J HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
            404);
  const std::string log = WaitForLog(service, "owned");
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
  EXPECT_NE(log.find("/f/\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << log;
}

TEST(ServiceHostile, ACollectionKeepsAnUploadWhoseChunkIsStillArriving) {
  // Uploads quiet for a second are forgotten; collections run when asked.
  ServiceProcess service({"--upload-ttl", "1", "--gc-interval", "0"});
  const std::string bytes = MakeBytes(300000, 45);
  Exchange prepared = Prepare(service, "slow.bin", bytes);
  ASSERT_EQ(prepared.status, 200);
  const std::string url = prepared.reply["required"][0]["url"].asString();
  const std::string target = url.substr(service.BaseUrl().size());

  int fd = Connect(service.Port());
  ASSERT_GE(fd, 0);
  const std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                           "Content-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
  auto sendAll = [&](const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  };
  ASSERT_TRUE(sendAll(head + bytes.substr(0, 100000)));
  // The body takes longer than the time to live, and a collection runs meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(service.Request("POST", "/_control/gc").status, 200);
  ASSERT_TRUE(sendAll(bytes.substr(100000)));
  std::string reply;
  char buffer[4096];
  pollfd p {fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, size_t(n));
  }
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
  // The chunk it accepted stays for the commit.
  Json::Value collected = ParseJson(service.Request("POST", "/_control/gc").body);
  EXPECT_EQ(collected["chunks_removed"].asInt(), 0) << collected;
  Exchange committed = Commit(service, "slow.bin", bytes);
  ASSERT_EQ(committed.status, 200) << committed.reply;
  EXPECT_TRUE(service.Get(committed.reply["url"].asString()) == bytes);
}

TEST(ServiceHostile, KnowingAFilesSizeAndKeysNeverYieldsItsLinkId) {
  ServiceProcess service;
  const std::string bytes = MakeBytes(kChunk + 10, 46);
  const std::string victim = UploadWhole(service, "secret.pdf", bytes);
  ASSERT_FALSE(victim.empty());
  const std::string victimId = victim.substr(victim.find("/f/") + 3, 16);
  std::set<std::string> handedOut = {victimId};
  // Prepares and commits that name the same content, under the victim's name
  // and others, each get a record and link id of their own.
  for (const char* name : {"secret.pdf", "secret.pdf", "other.pdf"}) {
    Exchange prepared = Prepare(service, name, bytes);
    EXPECT_EQ(prepared.status, 409) << name;
    EXPECT_TRUE(handedOut.insert(prepared.reply["linkid"].asString()).second) << name << ": " << prepared.reply;
    Exchange committed = Commit(service, name, bytes);
    EXPECT_EQ(committed.status, 200) << name;
    EXPECT_TRUE(handedOut.insert(committed.reply["linkid"].asString()).second) << name << ": " << committed.reply;
  }
  long status = 0;
  EXPECT_TRUE(service.Get(victim, &status) == bytes);
}

TEST(ServiceHostile, AFloodOfReportsMakesWayForTheUploadersAndGoesWithTheGarbage) {
  ServiceProcess service({"--upload-ttl", "1", "--gc-interval", "0"});
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string receive = "/g/receive/" + uuid + "?filesize=10&uploaded=0&speed=0&name=a.bin";
  for (int i = 0; i < 1000; ++i) {
    long status = 0;
    service.Post(receive + "&n=" + std::to_string(i), "", &status);
    ASSERT_EQ(status, 200) << i;
  }
  // The uploader's own report still gets in, and the page shows it.
  long status = 0;
  service.Post("/g/receive/" + uuid + "?filesize=10&uploaded=10&speed=0&name=a.bin", "", &status);
  EXPECT_EQ(status, 200);
  Json::Value reports = service.Reports(uuid)["reports"];
  EXPECT_EQ(reports.size(), 1000u);
  EXPECT_EQ(reports[reports.size() - 1]["uploaded"].asString(), "10");
  // The first report stays: it fixes the page's name and size.
  EXPECT_EQ(reports[0]["query"].asString(), "filesize=10&uploaded=0&speed=0&name=a.bin&n=0");
  // A page quiet for the time to live goes with the next collection.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  Json::Value collected = ParseJson(service.Request("POST", "/_control/gc").body);
  EXPECT_EQ(collected["reports_removed"].asInt(), 1000) << collected;
  service.Get("/g/status/" + uuid, &status);
  EXPECT_EQ(status, 404);
}

// The text of the upload page's element with this id ("<missing>" when absent).
std::string PageText(const std::string& html, const std::string& id) {
  const size_t at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "<missing>";
  const size_t start = html.find('>', at) + 1;
  return html.substr(start, html.find('<', start) - start);
}

// Whoever knows a page's id can report to it: the page links only a file this
// service holds, under the URL the service gave it.
TEST(ServiceHostile, AnUploadPageLinksOnlyTheServicesOwnFiles) {
  ServiceProcess service;
  const std::string real = UploadWhole(service, "report.pdf", MakeBytes(3000, 41));
  const std::string base = service.BaseUrl();
  ASSERT_EQ(real.rfind(base + "/f/", 0), 0u) << real;
  const std::string linkId = real.substr(base.size() + 3, real.find('/', base.size() + 3) - base.size() - 3);
  const std::string hostPort = base.substr(base.find("://") + 3);
  struct Case {
    const char* what;
    std::vector<std::string> urls;  // reported in this order, after a first report without one
    std::string shown;              // "" for no link
  } cases[] = {
      {"the file's own URL", {real}, real},
      {"a foreign site", {"https://evil.example/f/" + linkId + "/report.pdf"}, ""},
      {"a foreign site, the real one before it", {real, "https://evil.example/malware.exe"}, real},
      {"a link id the service does not hold", {base + "/f/zzzzzzzzzz/report.pdf"}, ""},
      {"a held link id under another name", {base + "/f/" + linkId + "/malware.exe"}, ""},
      {"the service's address as user name", {"http://" + hostPort + "@evil.example/f/" + linkId + "/report.pdf"}, ""},
      {"the service's address as a host prefix", {"http://" + hostPort + ".evil.example/f/" + linkId + "/report.pdf"}, ""},
      {"not a web URL", {"javascript:alert(1)//" + real}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "9a1b2c3d-0000-4000-8000-%012d", ++n);
    long status = 0;
    service.Post(std::string("/g/receive/") + uuid + "?filesize=3000&uploaded=0&speed=0&name=report.pdf", "", &status);
    ASSERT_EQ(status, 200);
    for (const auto& url : c.urls) {
      service.Post(std::string("/g/receive/") + uuid + "?filesize=3000&uploaded=3000&speed=0&name=report.pdf&url=" +
                       PercentEncodeAll(url), "", &status);
      ASSERT_EQ(status, 200);
    }
    const std::string html = service.Get(std::string("/g/upload/") + uuid, &status);
    ASSERT_EQ(status, 200);
    const Json::Value page = service.Reports(uuid)["page"];
    EXPECT_EQ(page["url"].asString(), c.shown) << page;
    if (c.shown.empty()) {
      EXPECT_EQ(html.find("id=\"result-link\""), std::string::npos) << html;
      EXPECT_EQ(html.find("evil.example"), std::string::npos) << html;
      EXPECT_EQ(PageText(html, "state"), "The upload did not finish: no file was stored.");
      EXPECT_EQ(page["kind"].asString(), "failed");
    } else {
      EXPECT_NE(html.find("id=\"result-link\" href=\"" + c.shown + "\""), std::string::npos) << html;
      EXPECT_EQ(PageText(html, "state"), "Upload complete.");
      EXPECT_EQ(page["kind"].asString(), "done");
    }
  }
}

// Later reports move the progress on; the name and size stay those of the first.
TEST(ServiceHostile, AnUploadPageKeepsTheNameAndSizeOfItsFirstReport) {
  ServiceProcess service;
  const std::string uuid = "9a1b2c3d-0000-4000-8000-1234567890ab";
  long status = 0;
  service.Post("/g/receive/" + uuid + "?filesize=1000&uploaded=0&speed=0&name=thesis.odt", "", &status);
  ASSERT_EQ(status, 200);
  service.Post("/g/receive/" + uuid + "?filesize=20&uploaded=500&speed=2048&name=malware.exe", "", &status);
  ASSERT_EQ(status, 200);
  const std::string html = service.Get("/g/upload/" + uuid, &status);
  EXPECT_EQ(PageText(html, "name"), "thesis.odt");
  EXPECT_EQ(PageText(html, "size"), "1000 bytes");
  EXPECT_EQ(PageText(html, "percent"), "50%");
  EXPECT_EQ(PageText(html, "speed"), "2.00 KiB/s");
  EXPECT_EQ(html.find("malware"), std::string::npos) << html;
  const Json::Value page = service.Reports(uuid)["page"];
  EXPECT_EQ(page["name"].asString(), "thesis.odt");
  EXPECT_EQ(page["filesize"].asInt64(), 1000);
  EXPECT_EQ(page["uploaded"].asInt64(), 500);
  EXPECT_EQ(page["kind"].asString(), "uploading");
  // The status document still carries every report as received.
  EXPECT_EQ(service.Reports(uuid)["reports"][1]["name"].asString(), "malware.exe");
}

// The resident memory of a process, in MiB (-1 when unknown).
long ResidentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  return -1;
}

TEST(ServiceHostile, LargePreparesLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  ServiceProcess service;
  // Sixteen prepares of 50,000 keys each (a 200 GB file nobody holds), each
  // on a connection (and so a worker) of its own: each worker used to keep
  // the memory its document took, about 14 MB, for good.
  constexpr int kKeys = 50000;
  for (int round = 0; round < 16; ++round) {
    std::vector<std::string> keys;
    keys.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) keys.push_back(KeyOf(std::to_string(round) + "/" + std::to_string(i)));
    long status = 0;
    service.Post("/anonymous/prepare_put", PrepareBody("big" + std::to_string(round), uint64_t(kKeys) * kChunk, keys),
                 &status);
    ASSERT_EQ(status, 200) << round;
  }
  EXPECT_LT(ResidentMiB(service.Pid()), 160);
}

TEST(ServiceHostile, SlowHeadsAreCutOffAndOneAddressCannotHoldEveryWorker) {
  ServiceProcess service({"--head-timeout", "1", "--max-connections-per-address", "4"});
  ASSERT_TRUE(service.SetKnobs("limit_loopback=1"));  // count this test's address like a remote one
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Four connections that send a header line now and then and never end the head.
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    const int fd = Connect(service.Port());
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 33, MSG_NOSIGNAL), 0);
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  // That address has its share; another is served at once.
  EXPECT_EQ(RawStatus(service.Port(), request), 503);
  EXPECT_EQ(RawStatus(service.Port(), request, 5000, "127.0.0.2"), 200);
  // Dripping lines does not keep a head alive past its deadline.
  std::vector<bool> closed(slow.size(), false);
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
    bool all = true;
    for (size_t i = 0; i < slow.size(); ++i) {
      if (closed[i]) continue;
      char byte;
      pollfd p {slow[i], POLLIN, 0};
      if ((::poll(&p, 1, 0) > 0 && ::recv(slow[i], &byte, 1, MSG_DONTWAIT) <= 0) ||
          ::send(slow[i], "X-Drip: 1\r\n", 11, MSG_NOSIGNAL) < 0)
        closed[i] = true;
      all = all && closed[i];
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (size_t i = 0; i < slow.size(); ++i) {
    EXPECT_TRUE(closed[i]) << "slow connection " << i << " still open";
    ::close(slow[i]);
  }
  // Its share back, the address is served again.
  EXPECT_EQ(RawStatus(service.Port(), request), 200);
  // Bytes that cannot open a request line (a TLS hello sent to this plain
  // port) are answered at once, not held until the head deadline: a client
  // that tried https learns what it reached.
  const std::string tlsHello("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11);
  EXPECT_EQ(RawStatus(service.Port(), tlsHello, 800, "127.0.0.2"), 400);
}

// Reads one whole reply (its head, then Content-Length bytes) from a
// kept-alive connection; its status, or 0.
int ReadOneReply(int fd, int timeoutMs = 5000) {
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const size_t at = reply.find("Content-Length: ");
      const size_t length = at < headEnd ? size_t(std::atol(reply.c_str() + at + 16)) : 0;
      if (reply.size() >= headEnd + 4 + length) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p {fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return 0;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    reply.append(buffer, size_t(n));
  }
  return reply.rfind("HTTP/1.", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// A kept-alive connection's later heads have a deadline too: the keep-alive
// idle time (5 s) plus the head limit, counted from the previous reply. An
// idle pause within it costs a client nothing.
TEST(ServiceHostile, ALaterHeadOnAKeptAliveConnectionIsCutOffToo) {
  ServiceProcess service({"--head-timeout", "1"});
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const int fd = Connect(service.Port());
  ASSERT_GE(fd, 0);
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  ASSERT_EQ(ReadOneReply(fd), 200);
  // Idle for longer than the head limit, within the idle time: still served.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  ASSERT_EQ(ReadOneReply(fd), 200);
  // Then a head that drips a line every 200 ms: httplib's 30 s per read
  // would never end it.
  ASSERT_GT(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 0);
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char byte;
    pollfd p {fd, POLLIN, 0};
    closed = (::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ||
             ::send(fd, "X-Drip: 1\r\n", 11, MSG_NOSIGNAL) < 0;
  }
  ::close(fd);
  EXPECT_TRUE(closed) << "the dripping connection was still open after 15 s";
  EXPECT_EQ(RawStatus(service.Port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"), 200);
}

// A prepare records every key of the file until the upload is committed or
// forgotten: what one client address may make the service hold that way is
// bounded, and other addresses are not held back by it.
TEST(ServiceHostile, OneAddressesUploadsInProgressHoldABoundedNumberOfKeys) {
  ServiceProcess service({"--max-upload-keys-per-address", "10"});
  // Files of `chunks` equal chunks: one PUT stores all of a file.
  auto chunkOf = [](uint32_t seed) { return MakeBytes(kChunk, seed); };
  auto prepareBody = [&](const std::string& name, int chunks, uint32_t seed) {
    return PrepareBody(name, uint64_t(chunks) * kChunk, std::vector<std::string>(size_t(chunks), KeyOf(chunkOf(seed))));
  };
  struct Case {
    const char* what;
    const char* source;
    int chunks;
    long status;
  } cases[] = {
      {"four keys", "127.0.0.1", 4, 200},
      {"six more: the limit exactly", "127.0.0.1", 6, 200},
      {"one more", "127.0.0.1", 1, 429},
      {"an empty file, which holds no keys", "127.0.0.1", 0, 200},
      {"another address", "127.0.0.2", 6, 200},
      {"more than the limit at once", "127.0.0.3", 11, 429},
  };
  Json::Value firstReply;
  uint32_t seed = 80;
  for (const auto& c : cases) {
    const std::string body = prepareBody(std::string("f") + std::to_string(seed), c.chunks, seed);
    if (std::string(c.source) == "127.0.0.1") {
      long status = 0;
      const Json::Value reply = ParseJson(service.Post("/anonymous/prepare_put", body, &status));
      EXPECT_EQ(status, c.status) << c.what << ": " << reply;
      if (c.status == 429) {
        EXPECT_NE(reply["error"].asString().find("limit of 10"), std::string::npos) << reply;
      }
      if (&c == cases) firstReply = reply;
    } else {
      const std::string request = "POST /anonymous/prepare_put HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      EXPECT_EQ(RawStatus(service.Port(), request, 5000, c.source), c.status) << c.what;
    }
    ++seed;
  }
  // A committed upload stops counting: its file holds the keys now.
  ASSERT_EQ(firstReply["required"].size(), 1u) << firstReply;
  long status = 0;
  service.Put(firstReply["required"][0]["url"].asString(), chunkOf(80), &status);
  ASSERT_EQ(status, 200);
  service.Post("/anonymous/commit_put",
               CommitBody("f80", 4 * kChunk, std::vector<std::string>(4, KeyOf(chunkOf(80)))), &status);
  ASSERT_EQ(status, 200);
  service.Post("/anonymous/prepare_put", prepareBody("g", 4, 90), &status);
  EXPECT_EQ(status, 200);
  service.Post("/anonymous/prepare_put", prepareBody("h", 1, 91), &status);
  EXPECT_EQ(status, 429);
}

TEST(ServiceHostile, AnAddressGetsItsShareOfKeysBackWhenItsUnfinishedUploadsAreForgotten) {
  // Uploads quiet for a second are forgotten; collections run when asked.
  ServiceProcess service({"--max-upload-keys-per-address", "3", "--upload-ttl", "1", "--gc-interval", "0"});
  auto prepare = [&](const std::string& name, int chunks) {
    std::vector<std::string> keys;
    for (int i = 0; i < chunks; ++i) keys.push_back(KeyOf(name + std::to_string(i)));
    long status = 0;
    service.Post("/anonymous/prepare_put", PrepareBody(name, uint64_t(chunks) * kChunk, keys), &status);
    return status;
  };
  EXPECT_EQ(prepare("abandoned", 3), 200);
  EXPECT_EQ(prepare("next", 2), 429);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  long status = 0;
  const Json::Value collected = ParseJson(service.Post("/_control/gc", "", &status));
  EXPECT_EQ(collected["uploads_expired"].asInt(), 1) << collected;
  EXPECT_EQ(prepare("next", 2), 200);
}

}  // namespace
}  // namespace chunkup::testing
