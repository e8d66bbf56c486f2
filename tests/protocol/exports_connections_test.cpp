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
  // That one, and the stats request's own.
  EXPECT_LE(Stat("connections"), 2);

  // Side by side, twice: the second four find the first four's connections
  // idle, and no two uploads share one.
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
  const int64_t afterFirst = Stat("connections");
  batch("second-");
  EXPECT_LE(Stat("connections") - afterFirst, 1);  // the stats request's own
}

}  // namespace
}  // namespace chunkup::testing
