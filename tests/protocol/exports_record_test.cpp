// What the record of a finished upload says, through the shared library's
// exports against the reference service: the final percent follows from how
// the upload ended (not from when the host polled), a prepare reply that is
// not a plan for the file is not followed, and an empty file is a file.
#include "tests/protocol/exports_fixture.h"

namespace chunkup::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each row runs twice: with a host that polls all along, and with one that
// looks only once the upload has ended. Both must read the same.
TEST_F(ThroughExports, FinishedPercentFollowsWhatHappenedWhateverThePolls) {
  struct Case {
    const char* name;
    const char* knobs;  // one-shot answers of the service
    int32_t state;
    int32_t percent;
    bool url;
  } cases[] = {
      {"committed", "", UPLOAD_STATE_OK, 100, true},
      {"commit refused after every byte went out", "commit_status=500", UPLOAD_STATE_REFUSED, 99, false},
      {"held by the service, 409 with an empty body", "prepare_status=409", UPLOAD_STATE_OK, 100, false},
      {"prepare refused", "prepare_status=503", UPLOAD_STATE_REFUSED, 0, false},
  };
  int file = 0;
  for (const Case& c : cases) {
    for (const bool polling : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (polling ? ", polled all along" : ", not polled"));
      s_service->Reset();
      // Each request waits a little, so a polling host sees every stage.
      ASSERT_TRUE(s_service->SetKnobs(std::string("delay_ms=150") + (*c.knobs ? "&" : "") + c.knobs));
      Upload upload(dir.WriteFile("record" + std::to_string(++file) + ".bin", RandomBytes(300 * 1024)));
      int32_t highest = 0;
      const bool ended = WaitFor(
          [&] {
            if (polling) highest = std::max(highest, upload.Info().percent);
            return upload.done.load();
          },
          seconds(60), milliseconds(polling ? 1 : 20));
      ASSERT_TRUE(ended);
      const UploadInfo info = upload.Info();
      EXPECT_EQ(info.state, c.state);
      EXPECT_EQ(info.percent, c.percent);
      EXPECT_EQ(info.speed, 0);
      EXPECT_EQ(info.url[0] != 0, c.url);
      EXPECT_LE(highest, 100);
    }
  }
}

// A prepare reply that names chunk 0 twice for a two-chunk file (and never
// chunk 1) is no plan for the file: nothing is sent, nothing is committed.
TEST_F(ThroughExports, PrepareReplyNamingAChunkTwiceIsNotFollowed) {
  const std::string chunkUrl = s_service->BaseUrl() + "/chunks/any";
  const std::string entry = "{\"index\":0,\"url\":\"" + chunkUrl + "\"}";
  struct Case {
    const char* name;
    std::string required;
  } cases[] = {
      {"chunk 0 twice", entry + "," + entry},
      {"an index past the file", entry + ",{\"index\":2,\"url\":\"" + chunkUrl + "\"}"},
      {"an index that is no number", "{\"index\":\"1\",\"url\":\"" + chunkUrl + "\"}"},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_service->Reset();
    ASSERT_TRUE(s_service->SetKnobs("prepare_body=" + QueryEscape("{\"required\":[" + c.required + "]}")));
    Upload upload(dir.WriteFile("twice" + std::to_string(++file) + ".bin", RandomBytes(size_t{kChunk} + 5)));
    ASSERT_TRUE(upload.Wait());
    const UploadInfo info = upload.Info();
    EXPECT_EQ(info.state, UPLOAD_STATE_FAILED);
    EXPECT_EQ(info.url[0], 0);
    EXPECT_EQ(Stat("put"), 0);
    EXPECT_EQ(Stat("commit"), 0);
  }
}

// An empty file goes up (prepare without keys, commit), and once its task has
// finished the record shows its state and URL; the URL serves no bytes. The
// same empty file again is one the service already holds.
TEST_F(ThroughExports, EmptyFileShowsItsUrlOnceFinished) {
  Upload first(dir.WriteFile("empty.txt", ""));
  ASSERT_TRUE(first.Wait());
  ExpectDone(first, "");
  EXPECT_EQ(Stat("prepare"), 1);
  EXPECT_EQ(Stat("put"), 0);
  EXPECT_EQ(Stat("commit"), 1);

  s_service->Reset();
  Upload again(dir.WriteFile(".gitkeep", ""));
  ASSERT_TRUE(again.Wait());
  ExpectDone(again, "");
  EXPECT_EQ(Stat("commit"), 0);
  const UploadInfo info = again.Info();
  EXPECT_STRNE(chunkup_slot_text(&info.linkid), "");
}

}  // namespace
}  // namespace chunkup::testing
