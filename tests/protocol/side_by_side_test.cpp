// Chunks side by side (CHUNKUP_PARALLEL_CHUNKS), through the shared library's
// exports against the reference service, which holds each PUT's answer back
// (delay_ms) so that several are in flight at once. One table of behaviours
// runs with one chunk at a time and with four in flight: what the host sees
// must not depend on it.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

#include "protocol/in_flight_tuner.h"
#include "protocol/protocol.h"
#include "tests/protocol/exports_fixture.h"

namespace chunkup::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

enum class Row { kInFlight, kRetry, kExhausted, kPause, kCancel, kProgress };

struct RowCase {
  const char* name;
  Row row;
};

const RowCase kRows[] = {
    {"InFlightReachesTheLimitAndNeverPassesIt", Row::kInFlight},
    {"FailedAttemptsAreRetriedAndTheirBytesTakenBack", Row::kRetry},
    {"FirstExhaustedChunkEndsTheUploadWithoutCommit", Row::kExhausted},
    {"PauseLetsThePutsInFlightFinishAndStartsNoMore", Row::kPause},
    {"CancelSendsNothingMoreAndTheNextUploadSendsOnlyWhatIsMissing", Row::kCancel},
    {"ProgressCountsEveryPutInFlightAndStaysBelowAHundred", Row::kProgress},
};

class SideBySide : public ThroughExports, public ::testing::WithParamInterface<std::tuple<RowCase, int>> {
 protected:
  void SetUp() override {
    ThroughExports::SetUp();
    n = std::get<1>(GetParam());
    ::setenv("CHUNKUP_PARALLEL_CHUNKS", std::to_string(n).c_str(), 1);
  }
  void TearDown() override { ::unsetenv("CHUNKUP_PARALLEL_CHUNKS"); }

  // How often the service saw a PUT of each chunk index.
  std::map<int64_t, int> PutsPerIndex() {
    std::map<int64_t, int> counts;
    const Json::Value stats = s_service->Stats();
    for (const Json::Value& index : stats["put_indexes"]) ++counts[index.asInt64()];
    return counts;
  }

  // Polls the upload's percent until it is done: below 100 until the commit
  // has been answered.
  void ExpectBelowAHundredUntilCommitted(Upload& upload) {
    while (!upload.done) {
      const int32_t percent = upload.Info().percent;
      if (percent == 100) {
        EXPECT_GE(Stat("commit"), 1) << "100 % before the commit";
        return;
      }
      EXPECT_LE(percent, 99);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void RunRow(Row row);

  int n = 1;
};

// The same table with CHUNKUP_BODIES_IN_TURN=1: one body after another must
// change none of it (a retry, a pause, a cancel, a failure while others wait
// for their turn).
class BodiesInTurn : public SideBySide {
 protected:
  void SetUp() override {
    SideBySide::SetUp();
    ::setenv("CHUNKUP_BODIES_IN_TURN", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("CHUNKUP_BODIES_IN_TURN");
    SideBySide::TearDown();
  }
};

void PrintTo(const RowCase& row, std::ostream* out) { *out << row.name; }

TEST_P(SideBySide, Behaves) { RunRow(std::get<0>(GetParam()).row); }
TEST_P(BodiesInTurn, Behaves) { RunRow(std::get<0>(GetParam()).row); }

void SideBySide::RunRow(Row row) {
  switch (row) {
    case Row::kInFlight: {
      const std::string bytes = RandomBytes(8 * size_t{kChunk} + 3);
      ASSERT_TRUE(s_service->SetKnobs("delay_ms=300"));
      Upload upload(dir.WriteFile("in-flight.bin", bytes));
      ASSERT_TRUE(upload.Wait());
      // Connections are kept: the task's own (prepare, commit, reports, and
      // one chunk at a time), one per worker side by side, and those of the
      // knob and stats requests.
      EXPECT_LE(Stat("connections"), (n == 1 ? 1 : 1 + n) + 2);
      ExpectDone(upload, bytes);
      EXPECT_EQ(Stat("put"), 9);
      EXPECT_EQ(Stat("puts_in_flight_peak"), n);  // reached, and never passed
      break;
    }
    case Row::kRetry: {
      // The first n PUTs are refused after their whole body went out.
      const std::string bytes = RandomBytes(5 * size_t{kChunk});
      ASSERT_TRUE(s_service->SetKnobs("put_status=503&put_count=" + std::to_string(n) + "&delay_ms=100"));
      Upload upload(dir.WriteFile("retry.bin", bytes));
      ExpectBelowAHundredUntilCommitted(upload);
      ASSERT_TRUE(upload.Wait());
      ExpectDone(upload, bytes);
      EXPECT_EQ(Stat("put"), 5 + n);
      break;
    }
    case Row::kExhausted: {
      const std::string bytes = RandomBytes(6 * size_t{kChunk});
      ASSERT_TRUE(s_service->SetKnobs("put_status=500&put_count=1000&delay_ms=20"));
      Upload upload(dir.WriteFile("exhausted.bin", bytes));
      ASSERT_TRUE(upload.Wait());
      EXPECT_EQ(upload.Info().state, UPLOAD_STATE_REFUSED);
      EXPECT_EQ(Stat("commit"), 0);
      const std::map<int64_t, int> counts = PutsPerIndex();
      int most = 0;
      for (const auto& [index, count] : counts) {
        most = std::max(most, count);
        EXPECT_LE(count, 6) << "chunk " << index;
      }
      EXPECT_EQ(most, 6);
      // Chunks start in list order, at most n of them.
      ASSERT_FALSE(counts.empty());
      EXPECT_EQ(counts.begin()->first, 0);
      EXPECT_EQ(counts.rbegin()->first, static_cast<int64_t>(counts.size()) - 1);
      EXPECT_LE(static_cast<int>(counts.size()), n);
      if (n == 1) {
        EXPECT_EQ(Stat("put"), 6);
      }
      break;
    }
    case Row::kPause: {
      const std::string bytes = RandomBytes(3 * static_cast<size_t>(n) * kChunk);
      ASSERT_TRUE(s_service->SetKnobs("delay_ms=400"));
      Upload upload(dir.WriteFile("paused.bin", bytes));
      ASSERT_TRUE(WaitFor([&] { return Stat("put") >= 1; }, seconds(30), milliseconds(5)));
      EXPECT_EQ(s_exports.pause(upload.id), 0);
      // Those in flight finish; afterwards none is in flight and none starts.
      ASSERT_TRUE(WaitFor([&] { return Stat("puts_in_flight") == 0; }, seconds(30), milliseconds(20)));
      std::this_thread::sleep_for(milliseconds(300));
      const int64_t puts = Stat("put");
      std::this_thread::sleep_for(milliseconds(1200));
      EXPECT_EQ(Stat("put"), puts);
      EXPECT_EQ(Stat("puts_in_flight"), 0);
      EXPECT_LE(puts, 2 * n);
      EXPECT_EQ(upload.Info().speed, 0);
      EXPECT_FALSE(upload.done);

      s_service->Reset();  // no more delays
      EXPECT_EQ(s_exports.restart(upload.id), 0);
      ASSERT_TRUE(upload.Wait());
      ExpectDone(upload, bytes);
      break;
    }
    case Row::kCancel: {
      const std::string bytes = RandomBytes(3 * static_cast<size_t>(n) * kChunk);
      const std::string path = dir.WriteFile("resume.bin", bytes);
      ASSERT_TRUE(s_service->SetKnobs("delay_ms=300"));
      int64_t storedBefore = 0;
      {
        Upload upload(path);
        ASSERT_TRUE(WaitFor([&] { return Stat("put_stored") >= 1; }, seconds(30), milliseconds(5)));
        EXPECT_EQ(s_exports.cancel(upload.id), 0);
        const int64_t putsAtCancel = Stat("put");
        ASSERT_TRUE(upload.Wait());
        storedBefore = Stat("put_stored");
        // Nothing starts after the cancel but what had already been taken.
        EXPECT_LE(Stat("put"), putsAtCancel + n);
        // A cancelled task ends OK without a URL, whatever its commit got back.
        const UploadInfo info = upload.Info();
        EXPECT_EQ(info.state, UPLOAD_STATE_OK);
        EXPECT_EQ(info.url[0], 0);
        EXPECT_STREQ(chunkup_slot_text(&info.urlText), "");
      }
      ASSERT_LT(storedBefore, 3 * n);
      s_service->Reset();
      Upload again(path);  // the cancelled task makes way for a new one
      ASSERT_TRUE(again.Wait());
      ExpectDone(again, bytes);
      EXPECT_EQ(Stat("put"), 3 * n - storedBefore);
      break;
    }
    case Row::kProgress: {
      const std::string bytes = RandomBytes(8 * size_t{kChunk});
      ASSERT_TRUE(s_service->SetKnobs("delay_ms=600"));
      Upload upload(dir.WriteFile("progress.bin", bytes));
      // The first n chunks are stored and held: all of their bytes were handed over.
      ASSERT_TRUE(WaitFor([&] { return Stat("put_stored") >= n; }, seconds(30), milliseconds(5)));
      const UploadInfo during = upload.Info();
      EXPECT_GE(during.percent, n * 100 / 8);
      EXPECT_LE(during.percent, 99);
      EXPECT_GT(during.speed, 0);
      ExpectBelowAHundredUntilCommitted(upload);
      ASSERT_TRUE(upload.Wait());
      ExpectDone(upload, bytes);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FourInFlight, BodiesInTurn,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Values(4)),
                         [](const ::testing::TestParamInfo<std::tuple<RowCase, int>>& info) {
                           return std::string(std::get<0>(info.param).name);
                         });

INSTANTIATE_TEST_SUITE_P(OneAndFourInFlight, SideBySide, ::testing::Combine(::testing::ValuesIn(kRows),
                                                                           ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<RowCase, int>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Under `auto` the count in flight stays below the most workers for a while:
// the same few workers go on over the connections they opened, rather than
// whichever idle worker wakes first opening one more.
class AutoInFlight : public ThroughExports {
 protected:
  void SetUp() override {
    ThroughExports::SetUp();
    ::setenv("CHUNKUP_PARALLEL_CHUNKS", "auto", 1);
  }
  void TearDown() override { ::unsetenv("CHUNKUP_PARALLEL_CHUNKS"); }
};

TEST_F(AutoInFlight, ConnectionsFollowThePutsInFlightNotTheWorkers) {
  // Twelve chunks: the tuner measures one window at most, so the count
  // stays at or below four while most of the sixteen workers wait.
  const std::string bytes = RandomBytes(12 * size_t{kChunk});
  ASSERT_TRUE(s_service->SetKnobs("delay_ms=100"));
  Upload upload(dir.WriteFile("auto.bin", bytes));
  ASSERT_TRUE(upload.Wait());
  const int64_t connections = Stat("connections");
  const int64_t peak = Stat("puts_in_flight_peak");
  EXPECT_GE(peak, InFlightTuner::kFirstLimit);
  EXPECT_LE(peak, InFlightTuner::kFirstLimitLongRoundTrip);
  // The task's own (which the first worker sends over), one for each other
  // worker that sent, and those of the knob and the first stats request.
  EXPECT_LE(connections, peak + 2);
  ExpectDone(upload, bytes);
}

// CHUNKUP_WARM_CONNECTIONS=1: the connections opened while the file is
// hashed are the ones the prepare and the first PUTs use, not extra ones
// beside them, and the file arrives whole. Each test runs in a process of
// its own, so no connection of an earlier upload is left to be reused.
TEST_F(ThroughExports, WarmConnectionsAreTheOnesTheRequestsUse) {
  ::setenv("CHUNKUP_PARALLEL_CHUNKS", "4", 1);
  ::setenv("CHUNKUP_WARM_CONNECTIONS", "1", 1);
  const std::string bytes = RandomBytes(12 * size_t{kChunk});
  ASSERT_TRUE(s_service->SetKnobs("delay_ms=100"));
  Upload upload(dir.WriteFile("warm.bin", bytes));
  ASSERT_TRUE(upload.Wait());
  ::unsetenv("CHUNKUP_WARM_CONNECTIONS");
  ::unsetenv("CHUNKUP_PARALLEL_CHUNKS");
  // One for each PUT in flight (the prepare's among them), and those of the
  // knob and of this stats request: four warm ones left unused would come
  // on top.
  const int64_t connections = Stat("connections");
  EXPECT_EQ(Stat("puts_in_flight_peak"), 4);
  EXPECT_LE(connections, 4 + 2);
  ExpectDone(upload, bytes);
}

// The threads of this process, as the kernel counts them.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

TEST_F(AutoInFlight, WorkersStartAsTheLimitGrowsNotAllAtOnce) {
  // As above, the count stays at four or below; a worker per PUT allowed in
  // flight is all the upload needs, where all sixteen used to start.
  const std::string bytes = RandomBytes(12 * size_t{kChunk});
  const std::string path = dir.WriteFile("auto-threads.bin", bytes);
  ASSERT_TRUE(s_service->SetKnobs("delay_ms=100"));
  const int before = ThreadCount();
  ASSERT_GT(before, 0);
  int most = before;
  Upload upload(path);
  while (!upload.done) {
    most = std::max(most, ThreadCount());
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(upload.Wait());
  ExpectDone(upload, bytes);
  const int64_t peak = Stat("puts_in_flight_peak");
  // The host's thread in UploadFile and the upload thread, then at most one
  // worker per PUT allowed in flight (or, while hashing, the hashers), and
  // one more for ThreadSanitizer's background thread, which it starts with
  // the process's first new thread. All sixteen workers would be 18.
  const int allowed = static_cast<int>(InFlightTuner::kFirstLimitLongRoundTrip);
  EXPECT_LE(peak, allowed);
  EXPECT_LE(most - before, 3 + allowed) << "threads at once beyond the test's own";
}

// The values CHUNKUP_PARALLEL_CHUNKS may take, and what each means.
TEST(ChunkParallelismText, EveryOtherValueMeansOneAtATime) {
  struct Case {
    const char* text;  // null: unset
    uint32_t count;
    bool automatic;
  };
  const Case cases[] = {
      {nullptr, 1, false}, {"", 1, false},    {"1", 1, false},   {"2", 2, false},     {"16", 16, false},
      {"4", 4, false},     {"auto", 1, true}, {"AUTO", 1, true}, {"17", 1, false},    {"0", 1, false},
      {"-4", 1, false},    {" 4", 1, false},  {"4 ", 1, false},  {"04", 1, false},    {"4x", 1, false},
      {"autox", 1, false}, {"au", 1, false},  {"100", 1, false}, {"4294967300", 1, false},
  };
  for (const Case& c : cases) {
    const std::string text = c.text ? c.text : "";
    const ChunkParallelism parsed = ParseChunkParallelism(c.text ? &text : nullptr);
    EXPECT_EQ(parsed.count, c.count) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(parsed.automatic, c.automatic) << (c.text ? c.text : "(unset)");
  }
}

// The tuner against a modelled link: with L chunks in flight a chunk takes
// its transfer time plus a round trip, and the link carries at most its rate,
// so the throughput stops growing at the knee L = (transfer + round trip) /
// transfer. Doubling from its first count, the tuner must settle on the first
// count at or past the knee (or on the first, below it): fewer leaves the
// link idle, more only costs memory. Told the round trip, it starts with four
// on a long one and must get there without trying a count past it; not told,
// it starts with two and may try one doubling more.
TEST(InFlightTunerOnAModelledLink, SettlesOnTheFirstDoublingPastTheKnee) {
  struct Case {
    const char* name;
    double mbitPerSecond;
    double roundTripMs;
    uint32_t expected;      // not told the round trip
    uint32_t expectedTold;  // told it
  };
  const Case cases[] = {
      {"loopback", 8000, 0.1, 2, 2},
      {"200 Mbit/s, 25 ms one way (knee 1.3)", 200, 50, 2, 4},
      {"200 Mbit/s, 100 ms one way (knee 2.2)", 200, 200, 4, 4},
      {"1 Gbit/s, 100 ms one way (knee 7)", 1000, 200, 8, 8},
      {"10 Gbit/s, 150 ms one way (knee 90, at most 16)", 10000, 300, 16, 16},
  };
  for (const Case& c : cases) for (const bool told : {false, true}) {
    const double bytesPerMs = c.mbitPerSecond * 1e6 / 8 / 1000;
    const double transferMs = kChunk / bytesPerMs;
    // As the prepare's wait would tell it: whole ms, rounded up.
    const uint32_t roundTripMs = told ? static_cast<uint32_t>(std::ceil(c.roundTripMs)) : 0;
    InFlightTuner tuner(kMostChunksInFlight, 1000, roundTripMs);
    double nowMs = 1000;
    uint32_t highest = tuner.Limit();
    for (int chunk = 0; chunk < 2000; ++chunk) {  // an 8 GiB file
      const uint32_t limit = tuner.Limit();
      highest = std::max(highest, limit);
      const double share = std::min(1.0, limit * transferMs / (transferMs + c.roundTripMs));
      nowMs += transferMs / share;
      tuner.OnConfirmed(kChunk, static_cast<uint64_t>(nowMs));
    }
    const std::string name = std::string(c.name) + (told ? ", round trip told" : "");
    const uint32_t expected = told ? c.expectedTold : c.expected;
    EXPECT_TRUE(tuner.Settled()) << name;
    EXPECT_EQ(tuner.Limit(), expected) << name;
    EXPECT_LE(highest, told ? expected : std::min<uint32_t>(2 * expected, kMostChunksInFlight)) << name;
  }
}

// The same link where the PUTs in flight share it fairly and so finish
// together: each cycle is one round trip (every PUT waiting for its answer,
// the link idle) plus the transfer of all of them. The round trip alone then
// says too few: the tuner must double on while the throughput grows, and stop
// once it grows by less than it asks.
TEST(InFlightTunerOnAModelledLink, PutsFinishingTogetherDoubleOnWhileThatHelps) {
  struct Case {
    const char* name;
    double mbitPerSecond;
    double roundTripMs;
    uint32_t expected;
  };
  const Case cases[] = {
      {"1 Gbit/s, 50 ms one way (4: 57 % of the link, 8: 73 %, 16: 84 %)", 1000, 100, 16},
      {"200 Mbit/s, 25 ms one way (4: 93 %, 8: 96 %, 16: 98 %)", 200, 50, 8},
  };
  for (const Case& c : cases) {
    const double bytesPerMs = c.mbitPerSecond * 1e6 / 8 / 1000;
    const double transferMs = kChunk / bytesPerMs;
    InFlightTuner tuner(kMostChunksInFlight, 1000, static_cast<uint32_t>(c.roundTripMs));
    double nowMs = 1000;
    for (int cycle = 0; cycle < 500; ++cycle) {
      const uint32_t limit = tuner.Limit();
      nowMs += c.roundTripMs + limit * transferMs;
      for (uint32_t k = 0; k < limit; ++k) tuner.OnConfirmed(kChunk, static_cast<uint64_t>(nowMs));
    }
    EXPECT_TRUE(tuner.Settled()) << c.name;
    EXPECT_EQ(tuner.Limit(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace chunkup::testing
