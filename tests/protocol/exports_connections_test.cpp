// Connections a host's uploads leave open serve its next ones: files one
// after another, and files side by side, counted where the service accepts
// them.
#include <memory>
#include <vector>

#include "tests/protocol/exports_fixture.h"

namespace chunkup::testing {
namespace {

TEST_F(ThroughExports, LaterFilesGoOverTheConnectionsEarlierOnesLeftOpen) {
  // One after another: the first file opens a connection, the others
  // (prepare, chunk, commit and reports each) go over it.
  for (int i = 0; i < 5; ++i) {
    Upload upload(dir.WriteFile("one-" + std::to_string(i) + ".bin", RandomBytes(1000 + i)));
    ASSERT_TRUE(upload.Wait());
    EXPECT_EQ(upload.Info().state, UPLOAD_STATE_OK);
  }
  // That one, and the stats request's own; an attempt that failed (a slow
  // answer on a loaded machine) may have left its connection, and its
  // retry opened one more.
  const Json::Value once = s_service->Stats();
  EXPECT_LE(once["connections"].asInt64(), 2 + (once["put"].asInt64() - 5));

  // Side by side, twice: however the uploads overlap, no more connections
  // are ever open than uploads at once (four), and no two share one.
  const auto batch = [&](const std::string& prefix) {
    std::vector<std::unique_ptr<Upload>> uploads;
    for (int i = 0; i < 4; ++i)
      uploads.push_back(std::make_unique<Upload>(dir.WriteFile(prefix + std::to_string(i) + ".bin",
                                                               RandomBytes(size_t{kChunk} + 10 * i))));
    for (auto& upload : uploads) {
      ASSERT_TRUE(upload->Wait());
      EXPECT_EQ(upload->Info().state, UPLOAD_STATE_OK);
    }
  };
  batch("first-");
  batch("second-");
  const Json::Value end = s_service->Stats();
  const int64_t retried = end["put"].asInt64() - 5 - 2 * 7;  // each batch: one file of one chunk, three of two
  // Four, and the two stats requests' own (one connection each uploaded file
  // would make 13).
  EXPECT_LE(end["connections"].asInt64(), 4 + 2 + retried);
}

}  // namespace
}  // namespace chunkup::testing
