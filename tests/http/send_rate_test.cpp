// The process's budget for chunk bytes (CHUNKUP_RATE_LIMIT): the token
// bucket on a clock the test moves, how the variable is read, and that a
// read callback waiting for the budget gives way to a cancel.
#include "http/send_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/http/env_guard.h"
#include "tests/http/test_callback.h"

namespace chunkup {
namespace {

using testing::EnvGuard;

constexpr uint64_t kMiB = 1048576;

TEST(TokenBucket, WithoutARateEverythingGoesAtOnce) {
  TokenBucket bucket;
  EXPECT_EQ(bucket.Take(64 * 1024, 0), 64u * 1024);
  bucket.SetRate(kMiB, 100);
  bucket.SetRate(0, 200);
  EXPECT_EQ(bucket.Take(kMiB, 200), kMiB);
}

// Readers that take whenever they can, each millisecond, for ten seconds:
// what they got together never passes rate x time, and falls short of it by
// no more than the piece a Take waits for.
TEST(TokenBucket, GreedyReadersTogetherGetTheRate) {
  struct Case {
    const char* name;
    uint64_t rate;
    int readers;
    uint64_t wanted;  // libcurl's room per read callback
  } cases[] = {
      {"one reader, 5 MiB/s", 5 * kMiB, 1, 65536},
      {"four readers, 5 MiB/s", 5 * kMiB, 4, 65536},
      {"sixteen readers, 5 MiB/s", 5 * kMiB, 16, 65536},
      {"four readers, 100 KiB/s", 100 * 1024, 4, 65536},
      {"small reads, 1 MiB/s", kMiB, 4, 1000},
  };
  for (const Case& c : cases) {
    TokenBucket bucket;
    bucket.SetRate(c.rate, 1000);
    uint64_t total = 0;
    for (uint64_t now = 1000; now <= 11000; ++now) {
      for (int r = 0; r < c.readers; ++r) total += bucket.Take(c.wanted, now);
    }
    EXPECT_LE(total, c.rate * 10) << c.name;
    EXPECT_GE(total + TokenBucket::kPiece, c.rate * 10) << c.name;
  }
}

TEST(TokenBucket, EmptyBucketSaysHowLongToWait) {
  TokenBucket bucket;
  bucket.SetRate(kMiB, 5000);  // a bucket that had no rate starts empty
  EXPECT_EQ(bucket.Take(65536, 5000), 0u);
  EXPECT_EQ(bucket.WaitMs(65536), 16u);  // 16 KiB at 1 MiB/s: 15.6 ms
  EXPECT_EQ(bucket.Take(65536, 5015), 0u);
  EXPECT_EQ(bucket.Take(65536, 5016), 16777u);  // what 16 ms brought
  EXPECT_EQ(bucket.Take(100, 5016), 0u);        // less than 100 bytes left
  EXPECT_EQ(bucket.Take(100, 5017), 100u);      // a small read waits only for itself
}

// An idle bucket fills only to its depth, a tenth of a second at the rate:
// a reader that comes back after a minute gets no minute's burst.
TEST(TokenBucket, IdleTimeFillsOnlyToTheDepth) {
  TokenBucket bucket;
  bucket.SetRate(10 * kMiB, 0);
  EXPECT_EQ(bucket.Take(100 * kMiB, 60000), kMiB);
  bucket.SetRate(kMiB, 120000);  // full again; a lower rate keeps what fits its depth
  EXPECT_EQ(bucket.Take(100 * kMiB, 120000), kMiB / 10);
  bucket.SetRate(20 * kMiB, 120000);
  EXPECT_EQ(bucket.Take(100 * kMiB, 120000), 0u);
  EXPECT_EQ(bucket.Take(100 * kMiB, 120050), kMiB);  // 50 ms at the new rate
}

TEST(SendRate, ReadFromTheEnvironmentInBytesOrTheCommandLinesUnits) {
  struct Case {
    std::optional<std::string> value;
    uint64_t bytesPerSecond;
  } cases[] = {
      {"5M", 5 * kMiB},    {"5m", 5 * kMiB},      {"5MiB/s", 5 * kMiB}, {"500k", 500 * 1024},
      {"1.5G", 1536 * kMiB}, {"800000", 800000}, {std::nullopt, 0},    {"", 0},
      {"0", 0},            {"fast", 0},           {"-5M", 0},           {"5 M", 0},
  };
  for (const Case& c : cases) {
    EnvGuard guard("CHUNKUP_RATE_LIMIT", c.value);
    EXPECT_EQ(SendRateFromEnvironment(), c.bytesPerSecond) << c.value.value_or("(unset)");
  }
}

// A read callback with no budget waits in short sleeps, and a cancel ends the
// wait at once; once no lease holds a limit, bytes go without waiting.
TEST(SendRate, WaitingReadGivesWayToACancel) {
  {
    const SendRateLease lease(1024);  // 1 KiB/s: a piece takes 16 s to come
    testing::TestCallback cancelLater(3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSendAllowance(65536, &cancelLater), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(cancelLater.cancelQuestions(), 4);

    // The lowest of the leases alive holds.
    const SendRateLease faster(100 * kMiB);
    testing::TestCallback cancelled(0);
    EXPECT_EQ(WaitForSendAllowance(65536, &cancelled), 0u);
  }
  testing::TestCallback never;
  EXPECT_EQ(WaitForSendAllowance(65536, &never), 65536u);
  EXPECT_EQ(never.cancelQuestions(), 0);
}

}  // namespace
}  // namespace chunkup
