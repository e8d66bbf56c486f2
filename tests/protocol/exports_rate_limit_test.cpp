// CHUNKUP_RATE_LIMIT through the exports against the reference service: one
// budget for every chunk PUT of the process, shared by the PUTs of one file
// and by files sent at once, and a cancel still ends an upload waiting for it.
// The waits asserted are lower bounds, which a slow machine only lengthens;
// the rates themselves are measured by bench/rate_limit.sh.
#include <cstdlib>

#include "tests/protocol/exports_fixture.h"

namespace chunkup::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Sets the variables for the tasks started while it lives.
class Setting {
 public:
  Setting(const char* name, const char* value) : m_name(name) { ::setenv(name, value, 1); }
  ~Setting() { ::unsetenv(m_name); }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  const char* m_name;
};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// At 4 MiB/s, the bytes beyond the budget's first burst (a tenth of a second)
// take their time, however many PUTs or files carry them: a limit per
// connection would let four chunks in flight, or two files, go four or two
// times as fast.
TEST_F(ThroughExports, RateLimitIsOneBudgetForThePutsOfEveryTask) {
  struct Case {
    const char* name;
    const char* inFlight;  // CHUNKUP_PARALLEL_CHUNKS
    int files;
    size_t bytesEach;
    double leastSeconds;  // (all bytes - the burst) / 4 MiB/s, less a margin
  } cases[] = {
      {"one file, four chunks in flight", "4", 1, 4 * size_t{kChunk}, 3.5},
      {"two files at once", "1", 2, 6 * size_t{1048576}, 2.6},
  };
  const Setting limit("CHUNKUP_RATE_LIMIT", "4M");
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_service->Reset();
    const Setting inFlight("CHUNKUP_PARALLEL_CHUNKS", c.inFlight);
    std::vector<std::string> contents;
    std::vector<std::unique_ptr<Upload>> uploads;
    const auto start = Clock::now();
    for (int i = 0; i < c.files; ++i) {
      contents.push_back(RandomBytes(c.bytesEach));
      uploads.push_back(std::make_unique<Upload>(dir.WriteFile("limited" + std::to_string(++file), contents.back())));
    }
    for (auto& upload : uploads) ASSERT_TRUE(upload->Wait());
    EXPECT_GE(SecondsSince(start), c.leastSeconds);
    for (size_t i = 0; i < uploads.size(); ++i) ExpectDone(*uploads[i], contents[i]);
  }
}

// 16 KiB/s: the PUT spends nearly all its time waiting for the budget inside
// libcurl's read callback. A cancel ends it there, and the task ends
// cancelled: OK without a URL.
TEST_F(ThroughExports, CancelEndsAnUploadWaitingForTheRateLimit) {
  const Setting limit("CHUNKUP_RATE_LIMIT", "16k");
  Upload upload(dir.WriteFile("crawl.bin", RandomBytes(size_t{kChunk})));
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_FALSE(upload.done.load());
  const auto cancelled = Clock::now();
  EXPECT_EQ(s_exports.cancel(upload.id), 0);
  ASSERT_TRUE(upload.Wait());
  EXPECT_LT(SecondsSince(cancelled), 10.0);
  const UploadInfo info = upload.Info();
  EXPECT_EQ(info.state, UPLOAD_STATE_OK);
  EXPECT_EQ(info.url[0], 0);
}

}  // namespace
}  // namespace chunkup::testing
