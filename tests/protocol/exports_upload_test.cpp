// A few uploads through the shared library's five exports, loaded with dlopen
// as a host loads it. The service runs on a free port, and the library is sent
// there the way a host would send it: through CHUNKUP_FILE_SERVICE_HOST and
// CHUNKUP_WEB_BASE_URL, read when each task starts. (The e2e host covers the
// build's own address.)
#include "tests/protocol/exports_fixture.h"

namespace chunkup::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST_F(ThroughExports, UploadThenTheSameContentAgain) {
  const std::string bytes = RandomBytes(size_t{kChunk} + 1);
  {
    Upload upload(dir.WriteFile("first.bin", bytes));
    ASSERT_TRUE(upload.Wait());
    ExpectDone(upload, bytes);
    EXPECT_EQ(Stat("put"), 2);
  }
  s_service->Reset();
  Upload again(dir.WriteFile("second.bin", bytes));
  ASSERT_TRUE(again.Wait());
  ExpectDone(again, bytes);
  EXPECT_EQ(Stat("put"), 0);
  EXPECT_EQ(Stat("commit"), 0);
  const UploadInfo info = again.Info();
  EXPECT_STRNE(chunkup_slot_text(&info.linkid), "");
}

TEST_F(ThroughExports, PauseHoldsTheTransferUntilRestart) {
  const std::string bytes = RandomBytes(3 * size_t{kChunk});
  ASSERT_TRUE(s_service->SetKnobs("delay_ms=400"));
  Upload upload(dir.WriteFile("paused.bin", bytes));
  ASSERT_TRUE(WaitFor([&] { return Stat("put") >= 1; }, seconds(30), milliseconds(10)));
  EXPECT_EQ(s_exports.pause(upload.id), 0);
  std::this_thread::sleep_for(milliseconds(1200));  // the PUT in flight ends meanwhile
  const int64_t puts = Stat("put");
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(Stat("put"), puts);
  EXPECT_LT(puts, 3);
  EXPECT_EQ(upload.Info().speed, 0);

  s_service->Reset();  // no more delays
  EXPECT_EQ(s_exports.restart(upload.id), 0);
  ASSERT_TRUE(upload.Wait());
  ExpectDone(upload, bytes);
}

TEST_F(ThroughExports, CancelThenUploadAgainSendsOnlyWhatIsMissing) {
  const std::string bytes = RandomBytes(4 * size_t{kChunk});
  const std::string path = dir.WriteFile("resume.bin", bytes);
  ASSERT_TRUE(s_service->SetKnobs("delay_ms=300"));
  int64_t storedBefore = 0;
  {
    Upload upload(path);
    ASSERT_TRUE(WaitFor([&] { return Stat("put_stored") >= 1; }, seconds(30), milliseconds(20)));
    EXPECT_EQ(s_exports.cancel(upload.id), 0);
    ASSERT_TRUE(upload.Wait());
    storedBefore = Stat("put_stored");
    // The service could not commit a partial file; the task ends cancelled:
    // OK without a URL, as the header has it.
    const UploadInfo info = upload.Info();
    EXPECT_EQ(info.state, UPLOAD_STATE_OK);
    EXPECT_EQ(info.url[0], 0);
    EXPECT_EQ(info.speed, 0);
  }
  ASSERT_LT(storedBefore, 4);
  s_service->Reset();
  Upload again(path);  // the cancelled task makes way for a new one
  ASSERT_TRUE(again.Wait());
  ExpectDone(again, bytes);
  EXPECT_EQ(Stat("put"), 4 - storedBefore);
}

}  // namespace
}  // namespace chunkup::testing
