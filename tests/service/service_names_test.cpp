// What one client can do to others' files and what names can do to pages:
// records bounded per client (not per content), result URLs that always
// download their file, report names checked like paths, and names shown
// without the marks that reorder text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/service/service_test_util.h"

namespace chunkup::testing {
namespace {

// A prepare body naming any path (JSON-escaped by the caller).
std::string PrepareNamed(const std::string& jsonPath, const std::string& bytes) {
  return "{\"chunkSize\":4194304,\"fileSize\":\"" + std::to_string(bytes.size()) + "\",\"keys\":" +
         KeysJson(KeysOf(bytes)) + ",\"path\":\"" + jsonPath + "\"}";
}

std::string CommitNamed(const std::string& jsonPath, const std::string& bytes) {
  return "{\"chunkSize\":4194304,\"editTime\":\"1\",\"fileSize\":\"" + std::to_string(bytes.size()) + "\",\"keys\":" +
         KeysJson(KeysOf(bytes)) + ",\"mimeType\":\"text/plain\",\"path\":\"" + jsonPath + "\"}";
}

// Prepare, the PUTs asked for, commit: the commit's reply.
Json::Value UploadNamed(const ServiceProcess& service, const std::string& jsonPath, const std::string& bytes,
                        long* status) {
  const Json::Value prepared = ParseJson(service.Post("/anonymous/prepare_put", PrepareNamed(jsonPath, bytes), status));
  if (*status != 200) return prepared;
  for (const auto& item : prepared["required"]) {
    service.Put(item["url"].asString(), ChunkOf(bytes, item["index"].asUInt()), status);
    if (*status != 200) return Json::Value();
  }
  return ParseJson(service.Post("/anonymous/commit_put", CommitNamed(jsonPath, bytes), status));
}

// The status of a prepare sent from source (a loopback address of its own).
int PrepareFrom(int port, const char* source, const std::string& body, std::string* reply = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from {}, to {};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(uint16_t(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string request = "POST /anonymous/prepare_put HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string text;
  char buffer[4096];
  for (pollfd p {fd, POLLIN, 0}; ::poll(&p, 1, 10000) > 0;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  ::close(fd);
  if (reply) *reply = text.substr(text.find("\r\n\r\n") == std::string::npos ? text.size() : text.find("\r\n\r\n") + 4);
  return text.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(text.c_str() + 9) : 0;
}

// Records of a file were once capped per content: whoever knew a file could
// use them all up and every later upload of it got 507. Now each client has a
// bound of its own, and the others carry on.
TEST(ServiceNames, OneClientCannotLockOthersOutOfAFile) {
  ServiceProcess service({"--max-files-per-address", "3"});
  const std::string bytes = MakeBytes(1000, 71);
  const std::string body = PrepareNamed("home/shared.bin", bytes);
  ASSERT_FALSE(UploadWhole(service, "shared.bin", bytes).empty());  // its first record
  EXPECT_EQ(PrepareFrom(service.Port(), "127.0.0.1", body), 409);
  EXPECT_EQ(PrepareFrom(service.Port(), "127.0.0.1", body), 409);
  std::string reply;
  EXPECT_EQ(PrepareFrom(service.Port(), "127.0.0.1", body, &reply), 429) << reply;
  EXPECT_NE(ParseJson(reply)["error"].asString().find("24 hours"), std::string::npos) << reply;
  for (const char* other : {"127.0.0.2", "127.0.0.3"}) {
    ASSERT_EQ(PrepareFrom(service.Port(), other, body, &reply), 409) << other << ": " << reply;
    long status = 0;
    EXPECT_TRUE(service.Get(ParseJson(reply)["url"].asString(), &status) == bytes) << other;
  }
}

// A file of 100,000 keys (one repeated chunk) is held, listed, downloaded in
// part and collected like any other: its keys are rows, not one text.
TEST(ServiceNames, AFileOfManyKeysIsStoredServedAndCollected) {
  ServiceProcess service({"--upload-ttl", "1", "--gc-interval", "0"});
  const std::string chunk = MakeBytes(kChunk, 72);
  const std::vector<std::string> keys(100000, KeyOf(chunk));
  const uint64_t size = uint64_t(keys.size()) * kChunk;
  long status = 0;
  Json::Value prepared = ParseJson(service.Post("/anonymous/prepare_put", PrepareBody("many.bin", size, keys), &status));
  ASSERT_EQ(status, 200);
  ASSERT_EQ(prepared["required"].size(), 1u) << "a key repeated is asked for once";
  service.Put(prepared["required"][0]["url"].asString(), chunk, &status);
  ASSERT_EQ(status, 200);
  Json::Value committed = ParseJson(service.Post("/anonymous/commit_put", CommitBody("many.bin", size, keys), &status));
  ASSERT_EQ(status, 200) << committed;
  const std::string url = committed["url"].asString();
  ServiceProcess::Reply tail = service.Request("GET", url, "", {"Range: bytes=-3"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, chunk.substr(kChunk - 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(ParseJson(service.Request("POST", "/_control/gc").body)["chunks_removed"].asInt(), 0);
  const std::string linkId = committed["linkid"].asString();
  ASSERT_EQ(service.Request("DELETE", "/f/" + linkId).status, 200);
  EXPECT_EQ(ParseJson(service.Request("POST", "/_control/gc").body)["chunks_removed"].asInt(), 1);
}

// The last part of a result URL is the name made safe for a path; the real
// name travels in Content-Disposition.
TEST(ServiceNames, EveryResultUrlDownloadsItsFile) {
  ServiceProcess service;
  struct Case {
    const char* what;
    std::string jsonPath;
    std::string disposition;  // the percent-encoded name in Content-Disposition
  } cases[] = {
      {"CR and LF", "home/a\\r\\nb.txt", "a%0D%0Ab.txt"},
      {"a name of two dots", "home/..", ".."},
      {"a name of one dot", "home/.", "."},
      {"a right-to-left override", "home/invoice\\u202Egpj.exe", "invoice%E2%80%AEgpj.exe"},
  };
  uint32_t seed = 90;
  for (const auto& c : cases) {
    const std::string bytes = MakeBytes(100, seed++);
    long status = 0;
    const Json::Value committed = UploadNamed(service, c.jsonPath, bytes, &status);
    ASSERT_EQ(status, 200) << c.what << ": " << committed;
    const std::string url = committed["url"].asString();
    const std::string last = url.substr(url.rfind('/') + 1);
    EXPECT_NE(last, "..") << c.what;
    EXPECT_NE(last, ".") << c.what;
    EXPECT_EQ(last.find("%2E%2E"), std::string::npos) << c.what;
    ServiceProcess::Reply got = service.Request("GET", url);
    EXPECT_EQ(got.status, 200) << c.what << ": " << url;
    EXPECT_TRUE(got.body == bytes) << c.what << ": " << url;
    EXPECT_NE(got.headers.find("filename*=UTF-8''" + c.disposition), std::string::npos) << c.what << got.headers;
  }
}

TEST(ServiceNames, ReportNamesAreCheckedAndShownWithoutMarksThatReorderText) {
  ServiceProcess service;
  const std::string uuid = "6f1c6a1e-7d3b-4c1e-9a57-0f1e2d3c4b5a";
  const std::string base = "/g/receive/" + uuid + "?filesize=10&uploaded=0&speed=0&name=";
  for (const char* bad : {"%FF.bin", "a%00b.bin", "%C0%AF.bin", "%ED%A0%80.bin"})
    EXPECT_EQ(service.Request("POST", base + bad).status, 400) << bad;
  EXPECT_EQ(service.Request("POST", base + "x.bin&url=%FF").status, 400);
  ASSERT_EQ(service.Request("POST", base + "invoice%E2%80%AEgpj.exe").status, 200);
  const std::string rlo = "\xE2\x80\xAE";
  ServiceProcess::Reply status = service.Request("GET", "/g/status/" + uuid);
  ASSERT_EQ(status.status, 200);
  const Json::Value document = ParseJson(status.body);
  ASSERT_TRUE(document.isObject()) << "the status stays JSON: " << status.body;
  EXPECT_EQ(document["page"]["name"].asString().find(rlo), std::string::npos) << document;
  EXPECT_EQ(document["reports"][0]["name"].asString(), "invoice" + rlo + "gpj.exe") << "tools get the name as sent";
  ServiceProcess::Reply page = service.Request("GET", "/g/upload/" + uuid);
  EXPECT_EQ(page.body.find(rlo), std::string::npos);
  EXPECT_NE(page.body.find("invoice\xEF\xBF\xBDgpj.exe"), std::string::npos);

  // The owner's list shows stored names the same way.
  const std::string bytes = MakeBytes(10, 77);
  long code = 0;
  UploadNamed(service, "home/report\\u2066\\u202Efdp.scr", bytes, &code);
  ASSERT_EQ(code, 200);
  const std::string list = service.Get("/f/");
  EXPECT_EQ(list.find(rlo), std::string::npos);
  EXPECT_EQ(list.find("\xE2\x81\xA6"), std::string::npos);
  EXPECT_NE(list.find("report\xEF\xBF\xBD\xEF\xBF\xBD" "fdp.scr"), std::string::npos);
}

// A file deleted and collected while it is being sent: the transfer ends
// short of its Content-Length, which the client sees as broken.
TEST(ServiceNames, ADownloadCutByADeleteEndsShortOfItsLength) {
  ServiceProcess service({"--upload-ttl", "1", "--gc-interval", "0"});
  const std::string bytes = MakeBytes(10 * kChunk, 78);
  const std::string url = UploadWhole(service, "big.bin", bytes);
  ASSERT_FALSE(url.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // its upload no longer holds the chunks
  const std::string target = url.substr(url.find("/f/"));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to {};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(uint16_t(service.Port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string got;
  char buffer[65536];
  auto readSome = [&](size_t atLeast) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < atLeast && std::chrono::steady_clock::now() < until) {
      pollfd p {fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      got.append(buffer, size_t(n));
    }
    return true;
  };
  ASSERT_TRUE(readSome(1 << 20));
  ASSERT_NE(got.find("Content-Length: " + std::to_string(bytes.size())), std::string::npos) << got.substr(0, 300);
  ASSERT_EQ(service.Request("DELETE", "/f/" + url.substr(url.find("/f/") + 3, 16)).status, 200);
  ASSERT_EQ(ParseJson(service.Request("POST", "/_control/gc").body)["chunks_removed"].asInt(), 10);
  readSome(bytes.size() + 100000);  // until the service closes
  ::close(fd);
  const size_t bodyBytes = got.size() - (got.find("\r\n\r\n") + 4);
  EXPECT_LT(bodyBytes, bytes.size()) << "the cut transfer must not pass for a whole one";
}

}  // namespace
}  // namespace chunkup::testing
