// The service for real use: the list of stored files, deleting a file,
// collecting what nothing needs any more, content types from file names,
// a record of its own for a file held under another name, chunk file names,
// and one service per data dir.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/service/service_test_util.h"
#include "tests/support/temp_dir.h"

namespace chunkup::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string LinkIdOf(const std::string& url) {
  size_t at = url.find("/f/");
  if (at == std::string::npos) return "";
  at += 3;
  return url.substr(at, url.find('/', at) - at);
}

std::set<std::string> ChunkFiles(const std::string& dataDir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(dataDir) / "chunks"))
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  return names;
}

Json::Value Collect(const ServiceProcess& s) {
  long status = 0;
  Json::Value v = ParseJson(s.Post("/_control/gc", "", &status));
  EXPECT_EQ(status, 200);
  return v;
}

// Bytes whose chunk key starts with '-' (one seed in 64 or so).
std::string BytesWithDashKey() {
  for (uint32_t seed = 1; seed < 100000; ++seed) {
    std::string bytes = MakeBytes(100, seed);
    if (KeyOf(bytes)[0] == '-') return bytes;
  }
  return "";
}

class ServiceFiles : public ::testing::Test {
 protected:
  ServiceProcess m_service;
};

TEST_F(ServiceFiles, HeldContentUnderANewNameGetsItsOwnRecordAndUrl) {
  const std::string bytes = MakeBytes(kChunk + 1, 31);
  const std::string first = UploadWhole(m_service, "a.bin", bytes);
  ASSERT_FALSE(first.empty());
  m_service.Reset();

  Exchange copy = Prepare(m_service, "copy of a.bin", bytes);
  EXPECT_EQ(copy.status, 409);
  // The reply the library reads: "url" and "linkid", nothing to send.
  const std::string url = copy.reply["url"].asString();
  EXPECT_EQ(url, m_service.BaseUrl() + "/f/" + copy.reply["linkid"].asString() + "/copy%20of%20a.bin");
  EXPECT_NE(copy.reply["linkid"].asString(), LinkIdOf(first));
  EXPECT_FALSE(copy.reply.isMember("required"));
  EXPECT_TRUE(m_service.Get(url) == bytes);
  EXPECT_TRUE(m_service.Get(first) == bytes);

  // The same name again is a record of its own too: no prepare is handed
  // another's link id.
  EXPECT_NE(Prepare(m_service, "copy of a.bin", bytes).reply["url"].asString(), url);
  EXPECT_NE(Prepare(m_service, "a.bin", bytes).reply["url"].asString(), first);
  EXPECT_EQ(m_service.Stats()["put"].asInt(), 0);
  EXPECT_EQ(m_service.Stats()["commit"].asInt(), 0);
  long status = 0;
  EXPECT_EQ(ParseJson(m_service.Get("/f/?format=json", &status))["total"].asInt(), 4);

  // So is a commit of a name and content already recorded.
  Exchange again = Commit(m_service, "a.bin", bytes);
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.reply["url"].asString(), first);
  EXPECT_TRUE(m_service.Get(again.reply["url"].asString()) == bytes);
}

TEST_F(ServiceFiles, TheListShowsStoredFilesNewestFirst) {
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i)
    urls.push_back(UploadWhole(m_service, "file " + std::to_string(i) + " <&>.txt", MakeBytes(1000 + size_t(i), 40 + uint32_t(i))));
  long status = 0;
  Json::Value list = ParseJson(m_service.Get("/f/?format=json", &status));
  ASSERT_EQ(status, 200);
  EXPECT_EQ(list["total"].asInt(), 3);
  ASSERT_EQ(list["files"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Json::Value& f = list["files"][2 - i];
    EXPECT_EQ(f["name"].asString(), "file " + std::to_string(i) + " <&>.txt");
    EXPECT_EQ(f["path"].asString(), "home/file " + std::to_string(i) + " <&>.txt");
    EXPECT_EQ(f["size"].asInt(), 1000 + i);
    EXPECT_EQ(f["url"].asString(), urls[size_t(i)]);
    EXPECT_EQ(f["linkid"].asString(), LinkIdOf(urls[size_t(i)]));
    EXPECT_EQ(f["content_type"].asString(), "text/plain");
    EXPECT_GT(f["created_ms"].asInt64(), 0);
  }
  Json::Value page = ParseJson(m_service.Get("/f/?format=json&limit=1&offset=1"));
  ASSERT_EQ(page["files"].size(), 1u);
  EXPECT_EQ(page["files"][0]["url"].asString(), urls[1]);

  ServiceProcess::Reply html = m_service.Request("GET", "/f/");
  EXPECT_EQ(html.status, 200);
  EXPECT_NE(html.headers.find("text/html"), std::string::npos);
  EXPECT_NE(html.body.find("3 files"), std::string::npos);
  EXPECT_NE(html.body.find("file 2 &lt;&amp;&gt;.txt"), std::string::npos);
  EXPECT_EQ(html.body.find("<&>"), std::string::npos);
  EXPECT_NE(html.body.find("href=\"" + urls[0] + "\""), std::string::npos);
  EXPECT_EQ(m_service.Request("GET", "/f").status, 200);

  for (const char* bad : {"/f/?format=xml", "/f/?limit=-1", "/f/?limit=100000", "/f/?offset=x"}) {
    m_service.Get(bad, &status);
    EXPECT_EQ(status, 400) << bad;
  }
}

TEST_F(ServiceFiles, DownloadsCarryATypeFromTheName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.JPG", "image/jpeg"},       {"notes.txt", "text/plain"},
      {"page.html", "text/html"},        {"backup.tar.gz", "application/gzip"},
      {"report.pdf", "application/pdf"}, {"no extension", "application/octet-stream"},
      {"odd.xyz", "application/octet-stream"}, {".hidden", "application/octet-stream"},
  };
  uint32_t seed = 50;
  for (const auto& [name, type] : cases) {
    const std::string bytes = MakeBytes(500, seed++);
    const std::string url = UploadWhole(m_service, name, bytes);
    ServiceProcess::Reply r = m_service.Request("GET", url);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_TRUE(r.body == bytes) << name;
    EXPECT_NE(r.headers.find("Content-Type: " + type + "\r\n"), std::string::npos) << name << "\n" << r.headers;
    // What people upload never runs as this site's page.
    EXPECT_NE(r.headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << r.headers;
    EXPECT_NE(r.headers.find("Content-Disposition: attachment"), std::string::npos) << r.headers;
  }
}

TEST(ServiceDelete, RemovesTheRecordAndItsChunksGoAtTheNextCollection) {
  // Committed uploads hold their chunks for a minute, or the time to live.
  ServiceProcess m_service({"--upload-ttl", "1"});
  const std::string shared = MakeBytes(kChunk, 60);
  const std::string own = MakeBytes(1234, 61);
  const std::string a = UploadWhole(m_service, "a.bin", shared + own);
  const std::string b = UploadWhole(m_service, "b.bin", shared);
  ASSERT_EQ(ChunkFiles(m_service.DataDir()).size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  ServiceProcess::Reply r = m_service.Request("DELETE", "/f/" + LinkIdOf(a));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(ParseJson(r.body)["deleted"].asBool());
  long status = 0;
  m_service.Get(a, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(m_service.Request("DELETE", "/f/" + LinkIdOf(a)).status, 404);
  EXPECT_EQ(ParseJson(m_service.Get("/f/?format=json"))["total"].asInt(), 1);

  // Only the chunk no other file uses goes; the shared one stays.
  Json::Value collected = Collect(m_service);
  EXPECT_EQ(collected["chunks_removed"].asInt(), 1) << collected;
  EXPECT_EQ(collected["bytes_removed"].asInt(), 1234) << collected;
  EXPECT_EQ(ChunkFiles(m_service.DataDir()), (std::set<std::string>{HexOf(shared)}));
  EXPECT_TRUE(m_service.Get(b) == shared);

  // The long form of the URL deletes too.
  const std::string path = b.substr(b.find("/f/"));
  EXPECT_EQ(m_service.Request("DELETE", path).status, 200);
  EXPECT_EQ(Collect(m_service)["chunks_removed"].asInt(), 1);
  EXPECT_TRUE(ChunkFiles(m_service.DataDir()).empty());
}

TEST_F(ServiceFiles, ListAndDeleteAreForLoopbackOrTheAdminToken) {
  const std::string url = UploadWhole(m_service, "x.bin", MakeBytes(10, 70));
  // The knob makes this loopback client count as a remote one.
  ASSERT_TRUE(m_service.SetKnobs("remote_admin=1"));
  ServiceProcess::Reply list = m_service.Request("GET", "/f/?format=json");
  EXPECT_EQ(list.status, 403) << list.body;
  EXPECT_NE(list.body.find("--admin-token"), std::string::npos) << list.body;
  EXPECT_EQ(m_service.Request("DELETE", "/f/" + LinkIdOf(url)).status, 403);
  // Downloads stay open to all.
  long status = 0;
  m_service.Get(url, &status);
  EXPECT_EQ(status, 200);
  m_service.Reset();
  EXPECT_EQ(m_service.Request("GET", "/f/?format=json").status, 200);
}

TEST(ServiceAdminToken, RemoteClientsNeedTheBearerToken) {
  ServiceProcess service({"--admin-token", "s3cret-token"});
  const std::string url = UploadWhole(service, "x.bin", MakeBytes(10, 71));
  ASSERT_TRUE(service.SetKnobs("remote_admin=1"));
  ServiceProcess::Reply none = service.Request("GET", "/f/?format=json");
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.headers.find("WWW-Authenticate: Bearer"), std::string::npos) << none.headers;
  EXPECT_EQ(service.Request("GET", "/f/?format=json", "", {"Authorization: Bearer wrong"}).status, 401);
  EXPECT_EQ(service.Request("GET", "/f/?format=json", "", {"Authorization: Bearer s3cret-token-and-more"}).status, 401);
  EXPECT_EQ(service.Request("GET", "/f/?format=json", "", {"Authorization: s3cret-token"}).status, 401);
  ServiceProcess::Reply ok = service.Request("GET", "/f/?format=json", "", {"Authorization: Bearer s3cret-token"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ParseJson(ok.body)["total"].asInt(), 1);
  EXPECT_EQ(service.Request("DELETE", "/f/" + LinkIdOf(url), "", {"Authorization: Bearer wrong"}).status, 401);
  EXPECT_EQ(service.Request("DELETE", "/f/" + LinkIdOf(url), "", {"Authorization: Bearer s3cret-token"}).status, 200);
}

TEST_F(ServiceFiles, CollectionSparesChunksAnUploadInProgressNeeds) {
  const std::string bytes = MakeBytes(2 * kChunk, 80);
  Exchange prepared = Prepare(m_service, "slow.bin", bytes);
  ASSERT_EQ(RequiredIndexes(prepared.reply), (std::vector<int>{0, 1}));
  long status = 0;
  m_service.Put(prepared.reply["required"][0]["url"].asString(), ChunkOf(bytes, 0), &status);
  ASSERT_EQ(status, 200);

  // Chunk 0 belongs to no file yet, only to the upload.
  Json::Value collected = Collect(m_service);
  EXPECT_EQ(collected["chunks_removed"].asInt(), 0) << collected;
  EXPECT_EQ(collected["uploads_expired"].asInt(), 0) << collected;
  EXPECT_TRUE(fs::exists(ChunkFileOf(m_service.DataDir(), ChunkOf(bytes, 0))));

  m_service.Put(prepared.reply["required"][1]["url"].asString(), ChunkOf(bytes, 1), &status);
  EXPECT_EQ(status, 200);
  Collect(m_service);
  Exchange committed = Commit(m_service, "slow.bin", bytes);
  ASSERT_EQ(committed.status, 200);
  EXPECT_TRUE(m_service.Get(committed.reply["url"].asString()) == bytes);
}

TEST_F(ServiceFiles, AnUploadNeedingNoChunkKeepsTheChunksItCountsOn) {
  const std::string bytes = MakeBytes(kChunk + 5, 81);
  const std::string url = UploadWhole(m_service, "first.bin", bytes);
  ASSERT_EQ(m_service.Request("DELETE", "/f/" + LinkIdOf(url)).status, 200);
  // The chunks are still there, so nothing is required...
  Exchange prepared = Prepare(m_service, "second.bin", bytes);
  ASSERT_EQ(prepared.status, 200);
  EXPECT_TRUE(RequiredIndexes(prepared.reply).empty());
  // ...and a collection before the commit must not take them.
  EXPECT_EQ(Collect(m_service)["chunks_removed"].asInt(), 0);
  Exchange committed = Commit(m_service, "second.bin", bytes);
  ASSERT_EQ(committed.status, 200);
  EXPECT_TRUE(m_service.Get(committed.reply["url"].asString()) == bytes);
}

TEST(ServiceCollection, StaleUploadsAndTheirChunksAreCollected) {
  ServiceProcess service({"--upload-ttl", "1"});
  const std::string bytes = MakeBytes(kChunk + 9, 82);
  Exchange prepared = Prepare(service, "stale.bin", bytes);
  ASSERT_EQ(prepared.status, 200);
  long status = 0;
  service.Put(prepared.reply["required"][0]["url"].asString(), ChunkOf(bytes, 0), &status);
  ASSERT_EQ(status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  Json::Value collected = Collect(service);
  EXPECT_EQ(collected["uploads_expired"].asInt(), 1) << collected;
  EXPECT_EQ(collected["chunks_removed"].asInt(), 1) << collected;
  EXPECT_TRUE(ChunkFiles(service.DataDir()).empty());
  // The forgotten upload's URLs lead nowhere now.
  service.Put(prepared.reply["required"][1]["url"].asString(), ChunkOf(bytes, 1), &status);
  EXPECT_EQ(status, 404);
}

TEST(ServiceCollection, RunsAtStartAndEveryInterval) {
  TempDir dir;
  const std::string data = dir.PathOf("data");
  const std::string bytes = MakeBytes(3000, 83);
  {
    ServiceProcess service({"--data-dir", data, "--gc-interval", "0", "--upload-ttl", "1"});
    const std::string url = UploadWhole(service, "a.bin", bytes);
    ASSERT_EQ(service.Request("DELETE", "/f/" + LinkIdOf(url)).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(ChunkFiles(data).size(), 1u);  // no collection while the interval is 0
  }
  {
    // The start of the service collects.
    ServiceProcess service({"--data-dir", data, "--gc-interval", "0", "--upload-ttl", "1"});
    EXPECT_TRUE(ChunkFiles(data).empty());
    EXPECT_EQ(service.Stats()["gc_runs"].asInt(), 1);
  }
  ServiceProcess service({"--data-dir", data, "--gc-interval", "1", "--upload-ttl", "1"});
  const std::string url = UploadWhole(service, "b.bin", bytes);
  ASSERT_EQ(service.Request("DELETE", "/f/" + LinkIdOf(url)).status, 200);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!ChunkFiles(data).empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ChunkFiles(data).empty());
  EXPECT_GE(service.Stats()["gc_runs"].asInt(), 2);
}

TEST(ServiceChunkNames, NoChunkFileNameStartsWithADash) {
  ServiceProcess service;
  const std::string bytes = BytesWithDashKey();
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(KeyOf(bytes)[0], '-');
  const std::string url = UploadWhole(service, "dash.bin", bytes);
  EXPECT_TRUE(service.Get(url) == bytes);
  EXPECT_TRUE(fs::exists(ChunkFileOf(service.DataDir(), bytes)));
  for (const auto& e : fs::recursive_directory_iterator(fs::path(service.DataDir()) / "chunks"))
    EXPECT_NE(e.path().filename().string()[0], '-') << e.path();
}

TEST(ServiceChunkNames, ChunksStoredUnderTheirKeysAreRenamedAtStart) {
  TempDir dir;
  const std::string data = dir.PathOf("data");
  const std::string dash = BytesWithDashKey();
  const std::string plain = MakeBytes(kChunk + 100, 90);
  std::string dashUrl, plainUrl;
  {
    ServiceProcess service({"--data-dir", data});
    dashUrl = UploadWhole(service, "dash.bin", dash);
    plainUrl = UploadWhole(service, "plain.bin", plain);
  }
  // Put the chunk files back the way older services kept them:
  // chunks/<first two characters of the key>/<key>.
  for (const std::string& bytes : {dash, ChunkOf(plain, 0), ChunkOf(plain, 1)}) {
    const std::string key = KeyOf(bytes);
    fs::create_directories(fs::path(data) / "chunks" / key.substr(0, 2));
    fs::rename(ChunkFileOf(data, bytes), fs::path(data) / "chunks" / key.substr(0, 2) / key);
  }
  ServiceProcess service({"--data-dir", data});  // on another port
  EXPECT_TRUE(service.Get(dashUrl.substr(dashUrl.find("/f/"))) == dash);
  EXPECT_TRUE(service.Get(plainUrl.substr(plainUrl.find("/f/"))) == plain);
  EXPECT_EQ(ChunkFiles(data), (std::set<std::string>{HexOf(dash), HexOf(ChunkOf(plain, 0)), HexOf(ChunkOf(plain, 1))}));
  for (const auto& e : fs::recursive_directory_iterator(fs::path(data) / "chunks"))
    EXPECT_NE(e.path().filename().string()[0], '-') << e.path();
}

TEST(ServiceDataDir, ASecondServiceOnTheSameDataDirStopsAndTouchesNothing) {
  ServiceProcess first;
  const std::string bytes = MakeBytes(kChunk, 91);
  Exchange prepared = Prepare(first, "busy.bin", bytes);
  const std::string url = prepared.reply["required"][0]["url"].asString();
  // A body on its way in: its temporary file must survive the second start.
  HalfSentPut put(first.Port(), url.substr(url.find("/chunks/")), bytes, kChunk / 2);
  ASSERT_TRUE(put.ok());
  const fs::path tmp = fs::path(first.DataDir()) / "tmp";
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (fs::is_empty(tmp) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(fs::is_empty(tmp));

  RunResult second = RunService({"--listen", "127.0.0.1:0", "--data-dir", first.DataDir()});
  EXPECT_EQ(second.exitCode, 1) << second.output;
  EXPECT_NE(second.output.find("in use by another chunkup-service"), std::string::npos) << second.output;
  EXPECT_FALSE(fs::is_empty(tmp));
}

TEST(ServiceOptions, BadValuesAreRefused) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--upload-ttl", "0"}, {"--gc-interval", "-1"}, {"--gc-interval", "x"}, {"--admin-token", ""},
           {"--admin-token", "a b"}, {"--tls-cert", dir.PathOf("c.pem")}, {"--tls-key", dir.PathOf("k.pem")},
           {"--max-upload-keys-per-address", "0"}, {"--max-upload-keys-per-address", "1e6"}}) {
    std::vector<std::string> full = {"--listen", "127.0.0.1:0", "--data-dir", dir.PathOf("data")};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = RunService(full);
    EXPECT_EQ(r.exitCode, 2) << args[0] << ": " << r.output;
  }
  RunResult version = RunService({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.output.rfind("chunkup-service ", 0), 0u) << version.output;
}

}  // namespace
}  // namespace chunkup::testing
