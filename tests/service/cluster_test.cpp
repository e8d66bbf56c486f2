// Two service instances behind nginx on one PostgreSQL database and one S3
// prefix (CHUNKUP_TEST_POSTGRES, CHUNKUP_TEST_S3; label engines): any
// instance serves any request of any upload, and losing an instance, the
// database or the store for a while loses nothing and records nothing false.
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/service/cluster_support.h"
#include "tests/service/service_test_util.h"
#include "tests/support/service_engines.h"

namespace chunkup::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both instances get this token through --admin-token, and the delete test sends it as a Bearer
// header; without it, a DELETE through the balancer is expected to answer 401.
constexpr const char* kAdminToken = "cluster-test-token";

// Two instances on the same stores, and nginx in front of them.
class Cluster {
 public:
  // Both instances get the same argument list, so they share one metadata store and one chunks
  // store. nginx then comes up in front of the pair.
  Cluster(const std::string& metadataUrl, const std::string& chunksUrl, const std::vector<std::string>& extra = {})
      : m_balancer(FreePort()) {
    std::vector<std::string> args = {"--metadata", metadataUrl, "--chunks", chunksUrl, "--trusted-proxy", "127.0.0.2",
                                     "--public-url", m_balancer.Url(), "--admin-token", kAdminToken};
    args.insert(args.end(), extra.begin(), extra.end());
    // Any extra flags, such as --upload-ttl, reach both instances alike.
    for (int i = 0; i < 2; ++i) m_instances.push_back(std::make_unique<ServiceProcess>(args));
    // Up throws when nginx.sh fails, which ends the test before any request is made.
    m_balancer.Up({m_instances[0]->HostPort(), m_instances[1]->HostPort()});
  }
  std::string Url() const { return m_balancer.Url(); }
  ServiceProcess& Instance(int i) { return *m_instances[size_t(i)]; }
  // A URL handed out (the balancer's) as it is reached on instance i.
  std::string On(int i, const std::string& url) const {
    // Replaces the balancer's base with instance i's base and keeps the path and query. For
    // example, the balancer's URL plus "/f/abc" becomes instance i's BaseUrl() plus "/f/abc". The
    // URL must start with the balancer's URL, or the wrong prefix is cut.
    return m_instances[size_t(i)]->BaseUrl() + url.substr(m_balancer.Url().size());
  }

 private:
  // Declared before m_instances so it is built first, since its URL goes into the instances'
  // arguments. Members are destroyed in reverse order, so the instances stop before nginx is
  // brought down.
  Balancer m_balancer;
  std::vector<std::unique_ptr<ServiceProcess>> m_instances;
};

// The CLI through the balancer; its exit status and output (--json lines).
CommandResult Cli(const std::string& service, const std::string& file, const std::string& extra = "") {
  // The retries and retry window give the CLI room to outlast a killed instance or a restarting
  // database. RunCommand stops it after 240 seconds, which shows as status 124.
  return RunCommand(std::string(CHUNKUP_CLI_BINARY) + " --json --no-open --retries 5 --retry-for 60 " + extra +
                        " --service " + service + " " + file,
                    240);
}
std::string UrlIn(const std::string& cliOutput) {
  // Parses from the first "{" up to the next line feed, that is, the first JSON line of the
  // output.
  const Json::Value v = ParseJson(cliOutput.substr(cliOutput.find('{'), cliOutput.find('\n', cliOutput.find('{')) -
                                                                           cliOutput.find('{')));
  return v["url"].asString();
}

// Prepare, PUT what is required, commit, straight to one instance; the
// result URL, or "" (any status but 200 or, for a file the service already
// holds, 409).
std::string Upload(const ServiceProcess& s, const std::string& name, const std::string& bytes) {
  // A 409 at prepare carries the URL of a file the service already holds, so no chunk is sent.
  Exchange prepared = Prepare(s, name, bytes);
  if (prepared.status == 409) return prepared.reply["url"].asString();
  if (prepared.status != 200) return "";
  for (const auto& item : prepared.reply["required"]) {
    long status = 0;
    // The chunk URL is cut at the first "/" after position 8, which skips the scheme and host. Its
    // path is then put on this instance's base, so the PUT goes straight to s rather than through
    // nginx.
    s.Put(s.BaseUrl() + item["url"].asString().substr(item["url"].asString().find("/", 8)),
          ChunkOf(bytes, item["index"].asUInt()), &status);
    // Any chunk not answered with 200 abandons the upload and returns "".
    if (status != 200) return "";
  }
  Exchange committed = Commit(s, name, bytes);
  // A 409 at commit counts as success, which lets both racing uploads in the concurrency test come
  // back with a URL.
  if (committed.status != 200 && committed.status != 409) return "";
  return committed.reply["url"].asString();
}

// Builds the expected object names: the hex of each kChunk-sized slice of every file. The set
// counts shared chunks once. A file of 2*kChunk+1000 bytes gives three names, for i = 0, 1 and 2.
std::set<std::string> ChunkNames(const std::vector<std::string>& files) {
  std::set<std::string> names;
  for (const auto& bytes : files)
    for (size_t i = 0; i * kChunk < bytes.size(); ++i) names.insert(HexOf(ChunkOf(bytes, i)));
  return names;
}

std::string LinkIdOf(const std::string& url) {
  // Takes the path segment after "/f/". When no later "/" exists, find returns npos and substr
  // takes the rest.
  const size_t f = url.find("/f/") + 3;
  return url.substr(f, url.find('/', f) - f);
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no engines or no nginx the test is skipped. When CHUNKUP_TEST_ENGINES_REQUIRED is one,
    // the same lack fails it instead.
    std::string missing = MissingEngineVariables();
    if (!Balancer::Installed()) missing += std::string(missing.empty() ? "" : ", ") + "nginx (nginx-light)";
    if (missing.empty()) return;
    if (EnvIsOne("CHUNKUP_TEST_ENGINES_REQUIRED")) FAIL() << "the cluster tests need " << missing;
    GTEST_SKIP() << "engine mode: set " << missing << " to run the cluster tests";
  }
  // Holds the files handed to the CLI, which reads them from disk.
  TempDir m_files;
};

TEST_F(ClusterTest, UploadsThroughTheBalancerReadBackIdenticalFromEachInstance) {
  EngineStores stores;
  Cluster cluster(stores.MetadataUrl(), stores.ChunksUrl());
  const std::vector<std::string> files = {MakeBytes(2 * kChunk + 1000, 11), MakeBytes(1000, 12),
                                          MakeBytes(kChunk, 13)};
  for (size_t f = 0; f < files.size(); ++f) {
    const CommandResult run = Cli(cluster.Url(), m_files.WriteFile("file" + std::to_string(f), files[f]));
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string url = UrlIn(run.output);
    ASSERT_EQ(url.rfind(cluster.Url() + "/f/", 0), 0u) << url;
    for (int i = 0; i < 2; ++i) {
      long status = 0;
      // Each instance must return the exact bytes, whichever instance took the upload behind the
      // balancer.
      EXPECT_TRUE(cluster.Instance(i).Get(cluster.On(i, url), &status) == files[f]) << "file " << f << " on " << i;
      EXPECT_EQ(status, 200);
    }
  }
  // The store must hold exactly one object per distinct chunk. ObjectNames reads at most 1000
  // keys, far more than these files make.
  EXPECT_EQ(ObjectNames(S3Place::Of(stores.ChunksUrl())), ChunkNames(files));
}

TEST_F(ClusterTest, TheSameFileAtOnceThroughTwoInstancesIsStoredOnce) {
  EngineStores stores;
  Cluster cluster(stores.MetadataUrl(), stores.ChunksUrl());
  std::vector<std::string> all;
  for (uint32_t round = 0; round < 3; ++round) {
    const std::string bytes = MakeBytes(3 * kChunk + 77, 100 + round);
    all.push_back(bytes);
    // The two uploads of identical bytes run at once, one on each instance. Three rounds with
    // fresh bytes give the race more than one chance to go wrong.
    auto first = std::async(std::launch::async, [&] { return Upload(cluster.Instance(0), "same.bin", bytes); });
    auto second = std::async(std::launch::async, [&] { return Upload(cluster.Instance(1), "same.bin", bytes); });
    const std::string urls[2] = {first.get(), second.get()};
    for (const auto& url : urls) {
      ASSERT_FALSE(url.empty()) << "round " << round;
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(cluster.Instance(i).Get(cluster.On(i, url)) == bytes) << round;
    }
  }
  // One object per chunk: none twice, none missing, none half-written.
  EXPECT_EQ(ObjectNames(S3Place::Of(stores.ChunksUrl())), ChunkNames(all));
}

// The bandwidth limit keeps the upload going long enough for instance 0 to be killed with chunks
// still to send.
TEST_F(ClusterTest, AnInstanceKilledMidUploadLeavesTheCliToFinishThroughTheOther) {
  EngineStores stores;
  Cluster cluster(stores.MetadataUrl(), stores.ChunksUrl());
  const std::string bytes = MakeBytes(10 * kChunk + 5, 21);
  const std::string file = m_files.WriteFile("big.bin", bytes);
  auto run = std::async(std::launch::async, [&] { return Cli(cluster.Url(), file, "--bwlimit 8M --parallel 2"); });
  // Killed once it has taken a chunk, with more to come.
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && cluster.Instance(0).Stats()["put"].asInt() < 1) std::this_thread::sleep_for(50ms);
  ASSERT_GE(cluster.Instance(0).Stats()["put"].asInt(), 1) << "instance 0 never took a chunk";
  // Instance 0 is killed once it has counted a put. The CLI must then finish through nginx on
  // instance 1.
  cluster.Instance(0).Kill();
  const CommandResult result = run.get();
  ASSERT_EQ(result.status, 0) << result.output;
  // Only instance 1 is read back, because instance 0 is gone.
  EXPECT_TRUE(cluster.Instance(1).Get(cluster.On(1, UrlIn(result.output))) == bytes);
}

TEST_F(ClusterTest, ADeleteOnOneAndACollectionOnTheOtherKeepEveryFileAndNoChunkNothingNeeds) {
  EngineStores stores;
  // A committed upload is kept for the time to live (at most a minute) in
  // case a twin of it is still sending: one second here.
  Cluster cluster(stores.MetadataUrl(), stores.ChunksUrl(), {"--upload-ttl", "1"});
  const std::string shared = MakeBytes(kChunk, 31);
  // gone and kept share their first chunk. Deleting gone therefore leaves only gone's second chunk
  // unreferenced, hence the expected chunks_removed of 1.
  const std::string gone = shared + MakeBytes(kChunk, 32), kept = shared + MakeBytes(1000, 33);
  const std::string other = MakeBytes(5000, 34);
  const std::string goneUrl = Upload(cluster.Instance(0), "gone.bin", gone);
  const std::string keptUrl = Upload(cluster.Instance(1), "kept.bin", kept);
  const std::string otherUrl = Upload(cluster.Instance(0), "other.bin", other);
  ASSERT_FALSE(goneUrl.empty() || keptUrl.empty() || otherUrl.empty());
  // Through the balancer, with the admin token: the balancer is no loopback client.
  EXPECT_EQ(cluster.Instance(0).Request("DELETE", cluster.Url() + "/f/" + LinkIdOf(goneUrl)).status, 401);
  EXPECT_EQ(cluster.Instance(0)
                .Request("DELETE", cluster.Url() + "/f/" + LinkIdOf(goneUrl), "",
                         {std::string("Authorization: Bearer ") + kAdminToken})
                .status,
            200);
  // Waits past the one-second upload time to live so the collection can act on the deleted upload.
  std::this_thread::sleep_for(1500ms);
  const Json::Value collected =
      ParseJson(cluster.Instance(1).Request("POST", "/_control/gc").body);
  EXPECT_EQ(collected["chunks_removed"].asInt(), 1) << collected;
  for (int i = 0; i < 2; ++i) {
    long status = 0;
    cluster.Instance(i).Get(cluster.On(i, goneUrl), &status);
    EXPECT_EQ(status, 404) << "instance " << i;
    EXPECT_TRUE(cluster.Instance(i).Get(cluster.On(i, keptUrl)) == kept) << "instance " << i;
    EXPECT_TRUE(cluster.Instance(i).Get(cluster.On(i, otherUrl)) == other) << "instance " << i;
  }
  // After collection the store holds kept's two chunks and other's one.
  EXPECT_EQ(ObjectNames(S3Place::Of(stores.ChunksUrl())), ChunkNames({kept, other}));
}

TEST_F(ClusterTest, PostgresRestartedDuringAnUploadLosesNothing) {
  // Skipped unless running as root.
  if (::geteuid() != 0) GTEST_SKIP() << "engine mode: set up as root (postgres.sh runs the server as postgres)";
  // Stopping this server touches no other test's database.
  PrivatePostgres postgres;
  EngineStores stores(postgres.Url());
  Cluster cluster(stores.MetadataUrl(), stores.ChunksUrl());
  const std::string before = MakeBytes(kChunk + 10, 41);
  const std::string beforeUrl = Upload(cluster.Instance(0), "before.bin", before);
  ASSERT_FALSE(beforeUrl.empty());
  const std::string bytes = MakeBytes(6 * kChunk + 3, 42);
  const std::string file = m_files.WriteFile("during.bin", bytes);
  // A single stream at 4M keeps the upload running across the outage.
  auto run = std::async(std::launch::async, [&] { return Cli(cluster.Url(), file, "--bwlimit 4M --parallel 1"); });
  const auto deadline = Clock::now() + 60s;
  // Puts are summed over both instances because nginx may route a chunk to either one.
  auto puts = [&] { return cluster.Instance(0).Stats()["put"].asInt() + cluster.Instance(1).Stats()["put"].asInt(); };
  while (Clock::now() < deadline && puts() < 1) std::this_thread::sleep_for(50ms);
  // The database is down for about a second while the CLI is still sending.
  postgres.Down();
  std::this_thread::sleep_for(1s);
  postgres.Up();
  CommandResult result = run.get();
  // A retry that got through, or a failure that says so (5: the service failed).
  if (result.status != 0) {
    // Status 5 is the only accepted failure. A second run after the restart must then succeed.
    EXPECT_EQ(result.status, 5) << result.output;
    result = Cli(cluster.Url(), file);
    ASSERT_EQ(result.status, 0) << "once the database is back: " << result.output;
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(cluster.Instance(i).Get(cluster.On(i, UrlIn(result.output))) == bytes) << "instance " << i;
    // The upload committed before the restart must survive it.
    EXPECT_TRUE(cluster.Instance(i).Get(cluster.On(i, beforeUrl)) == before) << "instance " << i;
  }
}

TEST_F(ClusterTest, AStoppedS3StoreGets503AndNothingIsRecordedAsStored) {
  const S3Place real = S3Place::Of(std::getenv("CHUNKUP_TEST_S3"));
  // The relay forwards to the port taken from the real store's endpoint.
  Relay relay(std::atoi(real.endpoint.substr(real.endpoint.rfind(':') + 1).c_str()));
  EngineStores stores;
  const std::string chunksUrl =
      "s3:http://127.0.0.1:" + std::to_string(relay.Port()) + stores.ChunksUrl().substr(stores.ChunksUrl().find('/', 12));
  Cluster cluster(stores.MetadataUrl(), chunksUrl);
  const std::string held = MakeBytes(kChunk + 1, 51);
  const std::string heldUrl = Upload(cluster.Instance(0), "held.bin", held);
  ASSERT_FALSE(heldUrl.empty());

  const std::string fresh = MakeBytes(2 * kChunk, 52);
  // Prepared while the store answers, sent while it does not.
  Exchange prepared[2];
  for (int i = 0; i < 2; ++i) {
    prepared[i] = Prepare(cluster.Instance(i), "fresh.bin", fresh);
    ASSERT_EQ(prepared[i].status, 200);
  }
  // Every relayed connection is closed and new ones are refused, as a stopped store would do.
  relay.Cut();
  for (int i = 0; i < 2; ++i) {
    ServiceProcess& s = cluster.Instance(i);
    long put = 0;
    // With the store unreachable, the PUT, a new prepare and even a download of a held file all
    // expect 503, and the commit must not succeed.
    s.Put(cluster.On(i, prepared[i].reply["required"][0]["url"].asString()), ChunkOf(fresh, 0), &put);
    EXPECT_EQ(put, 503) << "instance " << i;
    EXPECT_NE(Commit(s, "fresh.bin", fresh).status, 200) << "instance " << i;
    EXPECT_EQ(Prepare(s, "fresh.bin", fresh).status, 503) << "instance " << i;
    long status = 0;
    s.Get(cluster.On(i, heldUrl), &status);
    EXPECT_EQ(status, 503) << "instance " << i << ": a download without its store";
  }

  relay.Open();
  const Exchange again = Prepare(cluster.Instance(1), "fresh.bin", fresh);
  ASSERT_EQ(again.status, 200);
  // Both chunks must still be required. The PUTs refused during the outage must have left nothing
  // recorded as stored.
  EXPECT_EQ(RequiredIndexes(again.reply), (std::vector<int> {0, 1})) << "a chunk recorded as stored that is not";
  const std::string freshUrl = Upload(cluster.Instance(1), "fresh.bin", fresh);
  ASSERT_FALSE(freshUrl.empty());
  // Both files must read back on both instances once the store is reachable again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(cluster.Instance(i).Get(cluster.On(i, freshUrl)) == fresh) << "instance " << i;
    EXPECT_TRUE(cluster.Instance(i).Get(cluster.On(i, heldUrl)) == held) << "instance " << i;
  }
}

}  // namespace
}  // namespace chunkup::testing
