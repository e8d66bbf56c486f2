// The S3 chunk store against a real S3 store (radosgw in CI): the store
// contract with SQLite records beside it, and what only this backend does.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "service/store/embedded/embedded.h"
#include "service/store/s3/s3_chunks.h"
#include "service/text/chunk_key.h"
#include "tests/service/service_test_util.h"
#include "tests/service/store/s3_engine.h"
#include "tests/service/store/store_contract.h"
#include "tests/support/temp_dir.h"

namespace chunkup::testing {
namespace {

using service::store::ChunkStore;
using service::store::ChunkWriter;

struct S3Opened final : OpenedStores {
  TempDir dir;
  S3TestPrefix prefix;
};

std::unique_ptr<OpenedStores> OpenS3Stores() {
  auto opened = std::make_unique<S3Opened>();
  if (!opened->prefix.Available()) return nullptr;
  std::string error;
  if (!service::store::OpenEmbedded(opened->dir.PathOf("data"), &opened->stores, &error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  opened->stores.chunks = opened->prefix.Open();
  if (!opened->stores.chunks) return nullptr;
  return opened;
}

INSTANTIATE_TEST_SUITE_P(S3, StoreContract, ::testing::Values(&OpenS3Stores));

// A body of n bytes whose every byte says where it is.
std::string Pattern(int64_t n) {
  std::string body(size_t(n), '\0');
  for (int64_t i = 0; i < n; ++i) body[size_t(i)] = char((i * 7 + i / 251) & 0xff);
  return body;
}

std::string StoreBody(ChunkStore& chunks, const std::string& body) {
  std::unique_ptr<ChunkWriter> writer;
  EXPECT_EQ(chunks.Begin(&writer), Status::kOk);
  EXPECT_EQ(writer->Write(body.data(), body.size()), Status::kOk);
  EXPECT_EQ(writer->Finish(), Status::kOk);
  return writer->Key();
}

class S3Store : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!prefix.Available()) return;
    chunks = prefix.Open();
    ASSERT_TRUE(chunks);
  }
  S3TestPrefix prefix;
  std::unique_ptr<ChunkStore> chunks;
};

// A download reads any range of a full-length chunk: its first and last
// bytes, all of it, and across the middle; a range past the end is refused
// whole rather than cut short.
TEST_F(S3Store, RangedReadsAtTheEdgesOfAFullChunk) {
  if (!chunks) return;
  const std::string body = Pattern(service::kChunkSize);
  const std::string key = StoreBody(*chunks, body);
  ASSERT_EQ(key, service::Sha1Key(body));
  const int64_t n = service::kChunkSize;
  const struct { int64_t offset, length; } ranges[] = {
      {0, 1}, {n - 1, 1}, {0, n}, {(1 << 20) - 1, 2}, {n - (1 << 20), 1 << 20}, {12345, 0}};
  for (const auto& r : ranges) {
    std::string out = "stale";
    ASSERT_EQ(chunks->Read(key, r.offset, r.length, &out), Status::kOk) << r.offset << "+" << r.length;
    EXPECT_TRUE(out == body.substr(size_t(r.offset), size_t(r.length))) << r.offset << "+" << r.length;
  }
  // As a download reads it: pieces of 64 KiB and a few bytes, the store's
  // windows joined up.
  std::string joined;
  for (int64_t offset = 0; offset < n;) {
    const int64_t take = std::min<int64_t>(65536 + 3, n - offset);
    std::string piece;
    ASSERT_EQ(chunks->Read(key, offset, take, &piece), Status::kOk) << offset;
    joined += piece;
    offset += take;
  }
  EXPECT_TRUE(joined == body);
  std::string out;
  EXPECT_NE(chunks->Read(key, n - 1, 2, &out), Status::kOk) << "one byte past the end";
  EXPECT_NE(chunks->Read(key, n, 1, &out), Status::kOk) << "starting at the end";
  int64_t size = 0;
  ASSERT_EQ(chunks->Size(key, &size), Status::kOk);
  EXPECT_EQ(size, n);
}

// No body longer than a chunk is taken in (the writer would hold it all).
TEST_F(S3Store, ABodyLongerThanAChunkIsRefusedAndNothingIsStored) {
  if (!chunks) return;
  const std::string body = Pattern(service::kChunkSize);
  std::unique_ptr<ChunkWriter> writer;
  ASSERT_EQ(chunks->Begin(&writer), Status::kOk);
  ASSERT_EQ(writer->Write(body.data(), body.size()), Status::kOk);
  EXPECT_EQ(writer->Write("x", 1), Status::kFailed);
  EXPECT_EQ(writer->Finish(), Status::kFailed);
  int64_t size = 0;
  EXPECT_EQ(chunks->Size(service::Sha1Key(body), &size), Status::kNotFound);
  EXPECT_EQ(chunks->Size(service::Sha1Key(body + "x"), &size), Status::kNotFound);
}

// Whatever key a client claimed, a body lands only under the key of its own
// bytes, so the route's check that the two match cannot be bypassed.
TEST_F(S3Store, ABodyIsHeldOnlyUnderTheKeyOfItsBytes) {
  if (!chunks) return;
  const std::string key = StoreBody(*chunks, "the body that came");
  std::set<std::string> listed;
  ASSERT_EQ(chunks->List([&](const std::vector<std::string>& keys) {
    listed.insert(keys.begin(), keys.end());
    return true;
  }), Status::kOk);
  EXPECT_EQ(listed, std::set<std::string>{service::Sha1Key("the body that came")});
  int64_t size = 0;
  EXPECT_EQ(chunks->Size(service::Sha1Key("the body that was named"), &size), Status::kNotFound);
}

// A listing goes on past the store's page of 1000 names, and stops when asked.
TEST_F(S3Store, AListingGoesOnAcrossPagesAndStopsWhenAsked) {
  if (!chunks) return;
  std::vector<std::string> keys(1003);
  std::vector<std::thread> storers;
  for (int t = 0; t < 4; ++t)
    storers.emplace_back([&, t] {
      for (size_t i = size_t(t); i < keys.size(); i += 4) keys[i] = StoreBody(*chunks, "small " + std::to_string(i));
    });
  for (auto& storer : storers) storer.join();
  const std::set<std::string> stored(keys.begin(), keys.end());
  std::set<std::string> listed;
  int batches = 0;
  ASSERT_EQ(chunks->List([&](const std::vector<std::string>& keys) {
    ++batches;
    listed.insert(keys.begin(), keys.end());
    return true;
  }), Status::kOk);
  EXPECT_EQ(listed, stored);
  EXPECT_GE(batches, 2);
  batches = 0;
  ASSERT_EQ(chunks->List([&](const std::vector<std::string>&) { return ++batches < 1; }), Status::kOk);
  EXPECT_EQ(batches, 1);
}

// The service itself on the store: what a client uploads is held there and
// downloads identical; a body that does not match its key is refused and
// never stored; a collection removes the objects nothing needs, and only those.
TEST_F(S3Store, TheServiceKeepsChunksThereAndCollectsWhatNothingNeeds) {
  if (!chunks) return;
  ServiceProcess service({"--chunks", prefix.Url(), "--upload-ttl", "1"});
  const std::string doomed = MakeBytes(2 * kChunk + 1000, 5), kept = MakeBytes(1000, 6);
  const std::string doomedUrl = UploadWhole(service, "doomed.bin", doomed);
  const std::string keptUrl = UploadWhole(service, "kept.bin", kept);
  long status = 0;
  EXPECT_TRUE(service.Get(doomedUrl, &status) == doomed);
  EXPECT_EQ(status, 200);
  const auto held = [&] {
    std::set<std::string> listed;
    EXPECT_EQ(chunks->List([&](const std::vector<std::string>& keys) {
      listed.insert(keys.begin(), keys.end());
      return true;
    }), Status::kOk);
    return listed;
  };
  EXPECT_EQ(held().size(), 4u);

  const std::string other = MakeBytes(500, 7);
  Exchange prepared = Prepare(service, "other.bin", other);
  ASSERT_EQ(prepared.status, 200) << prepared.reply;
  service.Put(prepared.reply["required"][0]["url"].asString(), MakeBytes(500, 8), &status);
  EXPECT_EQ(status, 400) << "a body of the right length but another key";
  EXPECT_EQ(held().size(), 4u);

  const std::string linkId = doomedUrl.substr(doomedUrl.find("/f/") + 3, 16);
  EXPECT_EQ(service.Request("DELETE", "/f/" + linkId).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past --upload-ttl
  const Json::Value collected = ParseJson(service.Post("/_control/gc", "", &status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(collected["chunks_removed"].asInt(), 3) << collected;
  EXPECT_EQ(held(), std::set<std::string>{KeyOf(kept)});
  EXPECT_TRUE(service.Get(keptUrl, &status) == kept);
  EXPECT_EQ(status, 200);
}

// Keys that do not open the bucket are refused when the service starts, with
// what to check, not at the first upload.
TEST_F(S3Store, WrongKeysAreRefusedWhenTheStoreIsOpened) {
  if (!chunks) return;
  const char* saved = std::getenv("AWS_SECRET_ACCESS_KEY");
  const std::string secret = saved ? saved : "";
  ::setenv("AWS_SECRET_ACCESS_KEY", "not-the-secret", 1);
  std::unique_ptr<ChunkStore> other;
  std::string error;
  EXPECT_FALSE(service::store::OpenS3Chunks(prefix.Url(), &other, &error));
  ::setenv("AWS_SECRET_ACCESS_KEY", secret.c_str(), 1);
  EXPECT_NE(error.find("403"), std::string::npos) << error;
  const std::string bucketless = prefix.Url().substr(0, prefix.Url().rfind('/'));
  EXPECT_FALSE(service::store::OpenS3Chunks(bucketless.substr(0, bucketless.rfind('/')) + "/no-such-bucket", &other,
                                            &error));
  EXPECT_NE(error.find("404"), std::string::npos) << error;
}

}  // namespace
}  // namespace chunkup::testing
