// How an upload's outcome, counts and flags turn into what the host reads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "task/file_task.h"
#include "task/info_text.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"

namespace chunkup {
namespace {

using testing::FakePlatform;

UploadInfo Compose(const InfoInputs& in, int32_t* lastPercent, int* result = nullptr) {
  UploadInfo info;
  std::memset(&info, 0, sizeof info);
  const int rc = ComposeUploadInfo(in, lastPercent, &info);
  if (result) *result = rc;
  return info;
}

TEST(StateForOutcomeTest, MapsEveryKindOfOutcome) {
  struct Case {
    const char* name;
    Outcome outcome;
    int32_t state;
  } cases[] = {
      {"running or committed", Outcome::Ok(), UPLOAD_STATE_OK},
      {"already held", Outcome::Of(OutcomeKind::kAlreadyHeld), UPLOAD_STATE_OK},
      {"cancelled", Outcome::Of(OutcomeKind::kCancelled), UPLOAD_STATE_OK},
      {"time-out", Outcome::Transport(28), UPLOAD_STATE_TIMEOUT},
      {"connection refused", Outcome::Transport(7), UPLOAD_STATE_FAILED},
      {"aborted", Outcome::Transport(42), UPLOAD_STATE_FAILED},
      {"chunk failed", Outcome::Of(OutcomeKind::kChunkFailed), UPLOAD_STATE_TRANSFER_FAILED},
      {"400", Outcome::Http(400), UPLOAD_STATE_REFUSED},
      {"409 outside the prepare", Outcome::Http(409), UPLOAD_STATE_REFUSED},
      {"500", Outcome::Http(500), UPLOAD_STATE_REFUSED},
      {"201", Outcome::Http(201), UPLOAD_STATE_FAILED},
      {"a status of 28 is not a time-out", Outcome::Http(28), UPLOAD_STATE_FAILED},
      {"no status line", Outcome::Of(OutcomeKind::kUnusableReply), UPLOAD_STATE_FAILED},
      {"file unreadable", Outcome::File(OutcomeKind::kFileUnreadable, 5), UPLOAD_STATE_FAILED},
  };
  for (const Case& c : cases) EXPECT_EQ(StateForOutcome(c.outcome), c.state) << c.name;
}

TEST(ComposeUploadInfoTest, UnknownSizeWritesNothingUnlessTheFileWasUnreadable) {
  int32_t last = 0;
  int rc = 0;
  UploadInfo info = Compose(InfoInputs{}, &last, &rc);
  EXPECT_EQ(rc, -1);
  UploadInfo zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);

  InfoInputs unreadable;
  unreadable.outcome = Outcome::File(OutcomeKind::kFileUnreadable, -2);
  unreadable.finished = true;
  info = Compose(unreadable, &last, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(info.state, UPLOAD_STATE_FAILED);
  EXPECT_EQ(info.fileSize, 0u);
}

TEST(ComposeUploadInfoTest, PercentTable) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t uploaded;
    bool finished;
    bool paused;
    int32_t lastPercent;
    int32_t percent;
  } cases[] = {
      {"half way", 1000, 500, false, false, 0, 50},
      {"truncated toward zero", 3, 2, false, false, 0, 66},
      {"every byte handed over but not finished", 1000, 1000, false, false, 0, 99},
      {"over-counted, not finished", 1000, 2500, false, false, 0, 99},
      {"paused keeps the last value", 1000, 800, false, true, 40, 40},
      {"paused with all bytes counted", 1000, 1000, false, true, 40, 99},
      {"paused, last value above 100 is capped", 1000, 10, false, true, 250, 100},
      {"a negative count is none", 1000, -1, false, false, 0, 0},
      {"large file, exact double", int64_t{6} << 30, int64_t{3} << 30, false, false, 0, 50},
  };
  for (const Case& c : cases) {
    InfoInputs in;
    in.fileSize = c.size;
    in.uploaded = c.uploaded;
    in.finished = c.finished;
    in.paused = c.paused;
    int32_t last = c.lastPercent;
    int rc = 0;
    UploadInfo info = Compose(in, &last, &rc);
    EXPECT_EQ(rc, 0) << c.name;
    EXPECT_EQ(info.percent, c.percent) << c.name;
    EXPECT_EQ(info.fileSize, static_cast<uint64_t>(c.size)) << c.name;
    EXPECT_EQ(info.reserved, 0) << c.name;
  }
}

// A finished task's percent follows from how it ended, never from what the
// host happened to poll before: 100 once the service holds the file, else the
// share of the file the service took, at most 99.
TEST(ComposeUploadInfoTest, FinishedPercentFollowsTheOutcomeNotThePolls) {
  struct Case {
    const char* name;
    Outcome outcome;
    int64_t uploaded;
    int32_t percent;
  } cases[] = {
      {"committed", Outcome::Ok(), 1000, 100},
      {"committed, every chunk already held", Outcome::Ok(), 0, 100},
      {"held by the service (409, empty body)", Outcome::Of(OutcomeKind::kAlreadyHeld), 0, 100},
      {"commit refused after every byte", Outcome::Http(500), 1000, 99},
      {"commit timed out", Outcome::Transport(28), 1000, 99},
      {"over-counted, then refused", Outcome::Http(400), 2500, 99},
      {"a chunk failed for good", Outcome::Of(OutcomeKind::kChunkFailed), 400, 40},
      {"cancelled part way", Outcome::Of(OutcomeKind::kCancelled), 250, 25},
      {"cancelled after every byte", Outcome::Of(OutcomeKind::kCancelled), 1000, 99},
      {"prepare refused", Outcome::Http(503), 0, 0},
      {"unusable prepare reply", Outcome::Of(OutcomeKind::kUnusableReply), 0, 0},
      {"a negative count is none", Outcome::Http(503), -5, 0},
  };
  for (const Case& c : cases) {
    // What the host polled before, if anything, must not matter.
    for (const int32_t polled : {0, 42, 100, 250}) {
      InfoInputs in;
      in.outcome = c.outcome;
      in.fileSize = 1000;
      in.uploaded = c.uploaded;
      in.finished = true;
      int32_t last = polled;
      EXPECT_EQ(Compose(in, &last).percent, c.percent) << c.name << ", last polled " << polled;
    }
  }
}

// An empty file is a file: once its task has finished, the record shows its
// state and URL like any other file's. Before that it stays all zero, as does
// the record of a path where nothing exists.
TEST(ComposeUploadInfoTest, EmptyFileShowsItsEndOnceFinished) {
  struct Case {
    const char* name;
    Outcome outcome;
    bool finished;
    bool sizeKnown;
    const char16_t* url;
    const char* linkId;
    int rc;
    int32_t state;
    int32_t percent;
  } cases[] = {
      {"committed", Outcome::Ok(), true, true, u"http://h/f/e", "", 0, UPLOAD_STATE_OK, 100},
      {"committed without a URL", Outcome::Ok(), true, true, u"", "", 0, UPLOAD_STATE_OK, 100},
      {"already held", Outcome::Of(OutcomeKind::kAlreadyHeld), true, true, u"http://h/f/e", "L7", 0, UPLOAD_STATE_OK,
       100},
      {"commit refused", Outcome::Http(500), true, true, u"", "", 0, UPLOAD_STATE_REFUSED, 0},
      {"cancelled", Outcome::Of(OutcomeKind::kCancelled), true, true, u"", "", 0, UPLOAD_STATE_OK, 0},
      {"still running", Outcome::Ok(), false, true, u"", "", -1, 0, 0},
      {"nothing at the path", Outcome::Ok(), true, false, u"", "", -1, 0, 0},
  };
  for (const Case& c : cases) {
    const std::u16string url = c.url;
    const std::string urlText(url.begin(), url.end());
    InfoInputs in;
    in.outcome = c.outcome;
    in.finished = c.finished;
    in.sizeKnown = c.sizeKnown;
    in.resultUrl = url;
    in.resultUrlText = urlText;
    in.linkId = c.linkId;
    int32_t last = 0;
    int rc = 0;
    const UploadInfo info = Compose(in, &last, &rc);
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(info.state, c.state) << c.name;
    EXPECT_EQ(info.percent, c.percent) << c.name;
    EXPECT_EQ(info.fileSize, 0u) << c.name;
    EXPECT_EQ(info.speed, 0) << c.name;
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.url)), c.rc == 0 ? url : u"") << c.name;
    EXPECT_EQ(std::string(chunkup_slot_text(&info.urlText)), c.rc == 0 ? urlText : "") << c.name;
    EXPECT_EQ(std::string(chunkup_slot_text(&info.linkid)), c.rc == 0 ? c.linkId : "") << c.name;
  }
}

TEST(ComposeUploadInfoTest, ComputedPercentIsRememberedForPause) {
  InfoInputs in;
  in.fileSize = 1000;
  in.uploaded = 420;
  int32_t last = 0;
  EXPECT_EQ(Compose(in, &last).percent, 42);
  in.paused = true;
  in.uploaded = 900;
  EXPECT_EQ(Compose(in, &last).percent, 42);
  in.paused = false;
  EXPECT_EQ(Compose(in, &last).percent, 90);
}

TEST(ComposeUploadInfoTest, SpeedIsKibPerSecondAndZeroWhilePausedCancelledOrFinished) {
  InfoInputs in;
  in.fileSize = 100 << 20;
  in.rate = 3072000;
  int32_t last = 0;
  EXPECT_EQ(Compose(in, &last).speed, 3000);
  in.rate = uint64_t{1} << 50;  // far beyond any link: capped, never negative
  EXPECT_EQ(Compose(in, &last).speed, INT32_MAX);
  in.paused = true;
  EXPECT_EQ(Compose(in, &last).speed, 0);
  in.paused = false;
  in.cancelled = true;
  EXPECT_EQ(Compose(in, &last).speed, 0);
  in.cancelled = false;
  in.rate = 3072000;
  // A finished task shows no speed, also one that failed (no URL to say so).
  for (const Outcome& outcome : {Outcome::Http(500), Outcome::Of(OutcomeKind::kChunkFailed), Outcome::Ok()}) {
    in.outcome = outcome;
    in.finished = true;
    EXPECT_EQ(Compose(in, &last).speed, 0);
    in.finished = false;
    EXPECT_EQ(Compose(in, &last).speed, 3000);
  }
}

TEST(ComposeUploadInfoTest, AlreadyHeldFileCountsAsWhollySent) {
  InfoInputs in;
  in.fileSize = 5000;
  in.outcome = Outcome::Of(OutcomeKind::kAlreadyHeld);
  int32_t last = 0;
  UploadInfo info = Compose(in, &last);
  EXPECT_EQ(info.state, UPLOAD_STATE_OK);
  EXPECT_EQ(info.percent, 99);
}

TEST(ComposeUploadInfoTest, KnownResultUrlMeansDone) {
  InfoInputs in;
  in.fileSize = 1000;
  in.uploaded = 10;
  in.rate = 5000;
  in.resultUrl = u"http://h/f/abc";
  in.resultUrlText = "http://h/f/abc";
  in.linkId = "L1";
  int32_t last = 0;
  UploadInfo info = Compose(in, &last);
  EXPECT_EQ(info.percent, 100);
  EXPECT_EQ(info.speed, 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.url)), u"http://h/f/abc");
  EXPECT_STREQ(chunkup_slot_text(&info.urlText), "http://h/f/abc");
  EXPECT_STREQ(chunkup_slot_text(&info.linkid), "L1");
}

TEST(ComposeUploadInfoTest, OverlongResultUrlIsCutAndStaysTerminated) {
  const std::string longUrl = "http://h/" + std::string(400, 'x');
  const std::u16string wide(longUrl.begin(), longUrl.end());
  InfoInputs in;
  in.fileSize = 1;
  in.resultUrl = wide;
  in.resultUrlText = longUrl;
  UploadInfo info;
  std::memset(&info, 0xAB, sizeof info);  // garbage around the field must not matter
  int32_t last = 0;
  ComposeUploadInfo(in, &last, &info);
  EXPECT_EQ(info.url[255], 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.url)).size(), 255u);
  EXPECT_EQ(info.urlText.length, longUrl.size());
  EXPECT_STREQ(chunkup_slot_text(&info.urlText), longUrl.c_str());
}

TEST(InfoTextTest, SlotLayout) {
  struct Case {
    size_t length;
    uint32_t capacity;
    bool inlined;
  } cases[] = {{1, 15, true}, {15, 15, true}, {16, 31, false}, {31, 31, false}, {32, 47, false}, {300, 303, false}};
  for (const Case& c : cases) {
    UploadTextSlot slot;
    std::memset(&slot, 0, sizeof slot);
    const std::string text(c.length, 'k');
    WriteSlotText(slot, text);
    EXPECT_EQ(slot.reserved, 0u);
    EXPECT_EQ(slot.length, c.length);
    EXPECT_EQ(slot.capacity, c.capacity);
    EXPECT_EQ(chunkup_slot_text(&slot) == slot.inline_text, c.inlined) << c.length;
    EXPECT_EQ(std::string(chunkup_slot_text(&slot)), text);
  }
  UploadTextSlot empty;
  std::memset(&empty, 0x5A, sizeof empty);
  WriteSlotText(empty, "");
  UploadTextSlot zero{};
  EXPECT_EQ(std::memcmp(&empty, &zero, sizeof zero), 0);
}

TEST(ComposeUploadInfoTest, PollingALongUrlDoesNotAllocatePerPoll) {
  const std::string url = "http://127.0.0.1:8642/f/" + std::string(64, 'q');
  const std::u16string wide(url.begin(), url.end());
  const std::string linkId(40, 'L');
  InfoInputs in;
  in.fileSize = 1;
  in.resultUrl = wide;
  in.resultUrlText = url;
  in.linkId = linkId;
  int32_t last = 0;
  const char* firstUrlBlock = nullptr;
  const char* firstLinkBlock = nullptr;
  for (int i = 0; i < 200000; ++i) {
    UploadInfo info = Compose(in, &last);
    if (i == 0) {
      firstUrlBlock = chunkup_slot_text(&info.urlText);
      firstLinkBlock = chunkup_slot_text(&info.linkid);
    }
    ASSERT_EQ(chunkup_slot_text(&info.urlText), firstUrlBlock);
    ASSERT_EQ(chunkup_slot_text(&info.linkid), firstLinkBlock);
  }
  EXPECT_EQ(InternedTextCountForTesting() <= 64u, true);
}

TEST(SpeedMeterTest, RateTable) {
  struct Case {
    const char* name;
    uint64_t start;
    uint64_t bytes;
    uint64_t now;
    uint64_t rate;
  } cases[] = {
      {"1500 bytes over 1000 ms", 5000, 1500, 6000, 1000},
      {"999 bytes over 1000 ms", 5000, 999, 6000, 0},
      {"same tick as the start", 5000, 123456, 5000, 0},
      {"a clock past 32 bits", 0x100000000ull, 4000, 0x100000000ull + 2000, 2000},
      // 200 MB/s for 20 s: the byte count is far past 32 bits.
      {"200 MB/s", 1000, 4000000000ull, 21000, 200000000},
      {"6 GiB in 20 s", 1000, 6ull << 30, 21000, (6ull << 30) / 20000 * 1000},
  };
  for (const Case& c : cases) {
    SpeedMeter meter;
    meter.Start(c.start);
    meter.Count(c.bytes);
    EXPECT_EQ(meter.Rate(c.now), c.rate) << c.name;
  }
}

TEST(SpeedMeterTest, WindowMovesOnAfterTheRateIsTaken) {
  SpeedMeter meter;
  meter.Start(1000);
  meter.Count(40000);
  EXPECT_EQ(meter.Rate(20999), 2000u);  // 19999 ms: no move yet
  EXPECT_EQ(meter.WindowStart(), 1000u);
  EXPECT_EQ(meter.Rate(21000), 2000u);  // computed before the move
  EXPECT_EQ(meter.PrevStart(), 1000u);
  EXPECT_EQ(meter.PrevBytes(), 40000u);
  EXPECT_EQ(meter.WindowStart(), 21000u);
  EXPECT_EQ(meter.WindowBytes(), 0u);
  meter.Count(20000);
  EXPECT_EQ(meter.Rate(31000), 2000u);  // 60000 bytes over 30 s, both windows
}

// Bytes taken back after a failed attempt did not go out: the rate forgets
// them, the newest window first, and never goes below nothing.
TEST(SpeedMeterTest, BytesTakenBackLeaveTheRate) {
  SpeedMeter meter;
  meter.Start(1000);
  meter.Count(400000);
  EXPECT_EQ(meter.Rate(21000), 20000u);  // the window moves on: 400000 in the previous one
  meter.Count(100000);
  meter.TakeBack(100000);
  meter.TakeBack(100000);  // past the current window: the previous one gives
  EXPECT_EQ(meter.WindowBytes(), 0u);
  EXPECT_EQ(meter.PrevBytes(), 300000u);
  EXPECT_EQ(meter.Rate(31000), 10000u);  // 300000 over 30 s
  meter.TakeBack(uint64_t{1} << 40);
  EXPECT_EQ(meter.Rate(31000), 0u);
}

// The meter starts at the first byte sent, not when the host first polls.
TEST(SpeedMeterTest, RateLeavesAnIdleMeterIdle) {
  SpeedMeter meter;
  EXPECT_EQ(meter.Rate(7000), 0u);
  EXPECT_TRUE(meter.IsIdle());
  meter.Start(17000);
  meter.Count(20000);
  EXPECT_EQ(meter.Rate(27000), 2000u);  // over the 10 s since the first byte
}

// Time while the task is held is left out of the windows; bytes still
// counted meanwhile (the PUT in flight finishing) stay in.
TEST(SpeedMeterTest, HeldTimeStaysOutOfTheWindows) {
  SpeedMeter meter;
  meter.Start(1000);
  meter.Count(10000);
  meter.Hold(6000);
  meter.Hold(7000);  // held already: the first hold counts
  EXPECT_EQ(meter.Rate(30000), 0u);  // nothing moves while held, the window neither
  EXPECT_EQ(meter.WindowStart(), 1000u + 0u);
  meter.Resume(56000);  // 50 s held
  meter.Resume(57000);  // not held: nothing to leave out
  meter.Count(10000);
  EXPECT_EQ(meter.Rate(61000), 2000u);  // 20000 bytes over the 10 s not held

  // Held before the first byte: only the time since the first byte counts.
  SpeedMeter late;
  late.Hold(1000);
  late.Start(5000);
  late.Count(4000);
  late.Resume(9000);
  EXPECT_EQ(late.Rate(11000), 2000u);  // 4000 bytes over 2 s
}

// A task held where it opens its file to hash it: its size is known and it
// has not finished (a finished task shows no speed). Port 1 is closed, so
// once let go it ends at once.
class TaskHeldWhileHashing {
 public:
  TaskHeldWhileHashing() : m_task(0, platform, Endpoints{"127.0.0.1:1", "http://127.0.0.1:1"}) {
    platform.SetTick(5000);
    platform.SetOpenHook([this] {
      std::unique_lock<std::mutex> guard(m_lock);
      ++m_opens;
      m_changed.notify_all();
      if (m_opens == 2) m_changed.wait_for(guard, std::chrono::seconds(30), [this] { return m_letGo; });
    });
    m_run = std::thread([this] { m_task.Run(testing::U16(m_dir.WriteFile("big.bin", std::string(1000, 'b')))); });
  }
  ~TaskHeldWhileHashing() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_letGo = true;
    }
    m_changed.notify_all();
    m_run.join();
  }
  // True once the task waits in its hashing step.
  bool Held() {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(30), [this] { return m_opens >= 2; }) &&
           !m_task.IsFinished();
  }
  int32_t Speed() {
    UploadInfo info{};
    EXPECT_EQ(m_task.FillInfo(&info), 0);
    return info.speed;
  }
  CFileTask& task() { return m_task; }

  FakePlatform platform;

 private:
  testing::TempDir m_dir;
  CFileTask m_task;
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_opens = 0;
  bool m_letGo = false;
  std::thread m_run;
};

// Through the task: the meter starts on the first counted bytes, and a rate
// far above 107 MB/s (where the old 32-bit counters wrapped) reads steadily.
TEST(TaskSpeedTest, FastUploadShowsASteadySpeed) {
  TaskHeldWhileHashing held;
  ASSERT_TRUE(held.Held());
  CFileTask& task = held.task();

  EXPECT_EQ(task.OnProgress(-10), 0);  // a take-back never starts the meter
  // 4 MiB handed over every 20 ms, about 210 MB/s, polled once a second.
  constexpr int32_t kPiece = 4 << 20;
  std::vector<int32_t> speeds;
  for (int step = 1; step <= 3000; ++step) {
    task.OnProgress(kPiece);
    held.platform.AdvanceTick(20);
    if (step % 50 == 0) speeds.push_back(held.Speed());
  }
  const int32_t expected = static_cast<int32_t>(uint64_t{kPiece} / 20 * 1000 / 1024);  // 204,800 KiB/s
  for (size_t i = 0; i < speeds.size(); ++i) {
    EXPECT_GT(speeds[i], expected * 9 / 10) << "second " << i + 1;
    EXPECT_LE(speeds[i], expected) << "second " << i + 1;
  }
}

// The speed covers the time bytes were going out: not the hashing before the
// first byte (while the host already polled), nor a pause.
TEST(TaskSpeedTest, SpeedLeavesOutTheTimeBeforeTheFirstByteAndPauses) {
  TaskHeldWhileHashing held;
  ASSERT_TRUE(held.Held());
  CFileTask& task = held.task();
  constexpr int32_t kSecondOfBytes = 1024000;  // 1000 KiB

  EXPECT_EQ(held.Speed(), 0);  // polled while hashing
  held.platform.AdvanceTick(10000);
  task.OnProgress(kSecondOfBytes);
  held.platform.AdvanceTick(1000);
  EXPECT_EQ(held.Speed(), 1000);

  task.Pause();
  held.platform.AdvanceTick(8000);
  EXPECT_EQ(held.Speed(), 0);
  task.Pause();  // a second pause changes nothing
  held.platform.AdvanceTick(8000);
  task.Restart();
  task.OnProgress(kSecondOfBytes);
  held.platform.AdvanceTick(1000);
  EXPECT_EQ(held.Speed(), 1000);
}

}  // namespace
}  // namespace chunkup
