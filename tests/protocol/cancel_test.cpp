// A cancel, and a chunk that fails for good, end the upload whatever the
// service does meanwhile: through the exports, against the reference service
// holding its answers or leaving a body unread (its test knobs), and against
// a hand-written server for the one thing no real server does (100 Continue,
// then silence). UploadFile must return within 2 s: a bound between a hang
// and a return, not a speed target. One chunk at a time and four side by
// side; the request log must name the request that decided the outcome.
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "tests/http/env_guard.h"
#include "tests/http/loopback_server.h"
#include "tests/protocol/exports_fixture.h"

namespace chunkup::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Between a cancel (or the deciding failure) and UploadFile's return.
constexpr milliseconds kReturnBound{2000};
constexpr int kHeldForGood = 600000;  // ms: longer than any test runs

enum class Phase { kBodyGoingOut, kBodyUnread, kAnswerHeld, kContinueThenSilence, kOneChunkRefusedForGood };

struct PhaseCase {
  const char* name;
  Phase phase;
};

const PhaseCase kPhases[] = {
    {"CancelWhileTheBodyGoesOut", Phase::kBodyGoingOut},
    {"CancelWhileTheServiceLeavesTheBodyUnread", Phase::kBodyUnread},
    {"CancelWhileTheServiceHoldsItsAnswer", Phase::kAnswerHeld},
    {"CancelAfterContinueAndSilence", Phase::kContinueThenSilence},
    {"OneChunkRefusedForGoodWhileTheOthersWait", Phase::kOneChunkRefusedForGood},
};

void PrintTo(const PhaseCase& row, std::ostream* out) { *out << row.name; }

// A file service that answers the prepare and commit as the reference one
// would, and every chunk PUT with `put`. Reports are answered 200.
class FakeService {
 public:
  FakeService(uint32_t chunks, CannedReply put)
      : m_server([this, chunks, put](const CapturedRequest& request) {
          const std::string line = request.RequestLine();
          if (line.rfind("PUT ", 0) == 0) return put;
          if (line.find("/anonymous/prepare_put") != std::string::npos) {
            std::string list;
            for (uint32_t i = 0; i < chunks; ++i) {
              if (i) list += ",";
              list += "{\"index\":" + std::to_string(i) + ",\"url\":\"" + m_server.Url("/chunks/") +
                      std::to_string(i) + "\"}";
            }
            return Json("{\"required\":[" + list + "]}");
          }
          if (line.find("/anonymous/commit_put") != std::string::npos) return Json("{\"error\":\"incomplete\"}", 400);
          return Json("{}");
        }) {}
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_server.port()); }
  std::string BaseUrl() const { return m_server.Url(""); }
  size_t Puts() const {
    size_t puts = 0;
    for (const CapturedRequest& request : m_server.Requests()) puts += request.RequestLine().rfind("PUT ", 0) == 0;
    return puts;
  }

 private:
  static CannedReply Json(const std::string& body, int status = 200) {
    return CannedReply{HttpReply(status, status == 200 ? "OK" : "Bad Request", body)};
  }
  LoopbackServer m_server;
};

class CancelInAnyPhase : public ThroughExports,
                         public ::testing::WithParamInterface<std::tuple<PhaseCase, int>> {
 protected:
  void SetUp() override {
    ThroughExports::SetUp();
    n = std::get<1>(GetParam());
    ::setenv("CHUNKUP_PARALLEL_CHUNKS", std::to_string(n).c_str(), 1);
    logPath = dir.PathOf("requests.log");
    ::setenv("CHUNKUP_LOG", logPath.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CHUNKUP_PARALLEL_CHUNKS");
    ::unsetenv("CHUNKUP_LOG");
    s_service->Reset();  // ends the service's holds
  }

  // The PUT lines of the request log.
  std::vector<std::string> PutLines() const {
    std::ifstream in(logPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" PUT ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  static size_t CountWith(const std::vector<std::string>& lines, const std::string& text) {
    size_t count = 0;
    for (const std::string& line : lines) count += line.find(text) != std::string::npos;
    return count;
  }

  std::map<int64_t, int> PutsPerIndex() {
    std::map<int64_t, int> counts;
    const Json::Value stats = s_service->Stats();
    for (const Json::Value& index : stats["put_indexes"]) ++counts[index.asInt64()];
    return counts;
  }

  // Cancels, and answers how long UploadFile took to return after it.
  milliseconds CancelAndTime(Upload& upload) {
    const Clock::time_point cancelled = Clock::now();
    EXPECT_EQ(s_exports.cancel(upload.id), 0);
    EXPECT_TRUE(upload.Wait());
    return std::chrono::duration_cast<milliseconds>(Clock::now() - cancelled);
  }

  void ExpectCancelled(const Upload& upload) {
    const UploadInfo info = upload.Info();
    EXPECT_EQ(info.state, UPLOAD_STATE_OK);
    EXPECT_EQ(info.url[0], 0);
    const std::vector<std::string> puts = PutLines();
    EXPECT_GE(CountWith(puts, "error=\"aborted: cancelled\""), 1u);
    EXPECT_EQ(CountWith(puts, "callback"), 0u) << "libcurl's text for an abort of the library's own";
  }

  int n = 1;
  std::string logPath;
};

TEST_P(CancelInAnyPhase, UploadFileReturnsWithinTwoSeconds) {
  const Phase phase = std::get<0>(GetParam()).phase;
  const std::string bytes = RandomBytes(2 * static_cast<size_t>(n) * kChunk);
  const std::string path = dir.WriteFile("held.bin", bytes);
  // After a cancel the web site is not waited for either: here it never answers.
  LoopbackServer silentSite(CannedReply{"", true});
  std::optional<EnvGuard> site;
  if (phase != Phase::kOneChunkRefusedForGood) site.emplace("CHUNKUP_WEB_BASE_URL", silentSite.Url(""));

  switch (phase) {
    case Phase::kBodyGoingOut: {
      const EnvGuard slow("CURL_UPLOAD_SPEEDLIMIT", "64");  // KiB/s: a minute a chunk
      Upload upload(path);
      ASSERT_TRUE(WaitFor([&] { return Stat("put") >= 1; }, seconds(30), milliseconds(5)));
      std::this_thread::sleep_for(milliseconds(300));
      EXPECT_EQ(Stat("put_stored"), 0);
      EXPECT_LE(CancelAndTime(upload), kReturnBound);
      ExpectCancelled(upload);
      break;
    }
    case Phase::kBodyUnread:
    case Phase::kAnswerHeld: {
      const bool unread = phase == Phase::kBodyUnread;
      ASSERT_TRUE(s_service->SetKnobs((unread ? "put_unread_ms=" : "put_hold_ms=") + std::to_string(kHeldForGood)));
      Upload upload(path);
      ASSERT_TRUE(WaitFor([&] { return Stat(unread ? "put" : "put_stored") >= n; }, seconds(30), milliseconds(5)));
      std::this_thread::sleep_for(milliseconds(300));  // the PUTs settle into their wait
      EXPECT_LE(CancelAndTime(upload), kReturnBound);
      ExpectCancelled(upload);
      EXPECT_EQ(Stat("commit"), 1) << "the commit still goes out within the grace";
      break;
    }
    case Phase::kContinueThenSilence: {
      FakeService fake(2 * static_cast<uint32_t>(n), CannedReply{"HTTP/1.1 100 Continue\r\n\r\n", true});
      const EnvGuard host("CHUNKUP_FILE_SERVICE_HOST", fake.HostPort());
      Upload upload(path);
      ASSERT_TRUE(WaitFor([&] { return fake.Puts() >= static_cast<size_t>(n); }, seconds(30), milliseconds(5)));
      std::this_thread::sleep_for(milliseconds(300));
      EXPECT_LE(CancelAndTime(upload), kReturnBound);
      ExpectCancelled(upload);
      break;
    }
    case Phase::kOneChunkRefusedForGood: {
      // Chunk 0 is refused every time; every other chunk is stored and its
      // answer held. Its sixth refusal decides the upload.
      ASSERT_TRUE(s_service->SetKnobs("put_refuse_index=0&put_hold_ms=" + std::to_string(kHeldForGood)));
      Upload upload(path);
      ASSERT_TRUE(WaitFor([&] { return PutsPerIndex()[0] >= 6; }, seconds(30), milliseconds(5)));
      const Clock::time_point decided = Clock::now();
      ASSERT_TRUE(upload.Wait());
      EXPECT_LE(std::chrono::duration_cast<milliseconds>(Clock::now() - decided), kReturnBound);
      EXPECT_EQ(upload.Info().state, UPLOAD_STATE_REFUSED);
      EXPECT_EQ(Stat("commit"), 0);
      // The decisive request is the last refusal; the PUTs the library ended
      // because of it say so instead of reading as failures of their own.
      const std::vector<std::string> puts = PutLines();
      std::ostringstream all;
      for (const std::string& line : puts) all << line << "\n";
      SCOPED_TRACE(all.str());
      EXPECT_EQ(CountWith(puts, "status=503"), 6u);
      EXPECT_EQ(CountWith(puts, "error=\"aborted: another chunk failed\""), static_cast<size_t>(n - 1));
      EXPECT_EQ(CountWith(puts, "callback"), 0u);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OneAndFourInFlight, CancelInAnyPhase,
                         ::testing::Combine(::testing::ValuesIn(kPhases), ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<PhaseCase, int>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Cancelled before the service heard of the file: nothing was announced, so
// nothing is reported either, and the page stays shut.
TEST_F(ThroughExports, CancelWhileHashingSendsNoRequestAtAll) {
  // Sparse: quick to make, and long enough to hash that the cancel comes first.
  const std::string path = dir.PathOf("sparse.bin");
  {
    std::ofstream file(path, std::ios::binary);
    file.seekp((std::streamoff{2} << 30) - 1);
    file.put('\0');
  }
  Upload upload(path);
  ASSERT_TRUE(WaitFor([&] { return upload.Info().fileSize > 0; }, seconds(30), milliseconds(1)));
  const Clock::time_point cancelled = Clock::now();
  EXPECT_EQ(s_exports.cancel(upload.id), 0);
  ASSERT_TRUE(upload.Wait());
  EXPECT_LE(std::chrono::duration_cast<milliseconds>(Clock::now() - cancelled), kReturnBound);
  EXPECT_EQ(upload.Info().state, UPLOAD_STATE_OK);
  EXPECT_EQ(Stat("prepare"), 0);
  EXPECT_EQ(Stat("report"), 0);
}

}  // namespace
}  // namespace chunkup::testing
