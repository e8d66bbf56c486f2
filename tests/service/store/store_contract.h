// What every store backend promises the routes, checked the same way on each:
// the embedded backend and the in-memory fake run these now, and every later
// backend runs them too. A backend's test instantiates the suite with a
// function that opens a fresh, empty set of stores:
//   INSTANTIATE_TEST_SUITE_P(Name, StoreContract, ::testing::Values(&OpenMine));
// An opener whose engine is not there may skip the test (GTEST_SKIP) and
// return nullptr.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/store/stores.h"
#include "service/text/chunk_key.h"

namespace chunkup::testing {

using service::store::ClientLimits;
using service::store::FileRecord;
using service::store::Forgotten;
using service::store::NewFile;
using service::store::ReportRecord;
using service::store::Status;
using service::store::Stores;
using service::store::UploadChunk;

// Opens fresh stores (and whatever they need: a folder, a server) that live
// as long as the returned object.
struct OpenedStores {
  // Virtual so that destroying an opener's result through this base also destroys the derived
  // type's own members, such as a temporary folder or a test prefix on a server.
  virtual ~OpenedStores() = default;
  // Filled in by the opener; the fixture's accessors dereference its metadata, chunks and lease
  // members without checking them.
  Stores stores;
};
using StoreOpener = std::unique_ptr<OpenedStores> (*)();

// A file of these keys (10 bytes a chunk) as a client would record it, and
// the key of a numbered chunk: for this suite and each backend's own tests.
inline NewFile FileOf(const std::string& path, std::vector<std::string> keys, const std::string& client = "10.0.0.1") {
  NewFile f;
  f.path = path;
  // Ten bytes a chunk, so three keys make a 30-byte file, which is the fileSize the upload test
  // expects.
  f.size = int64_t(keys.size()) * 10;
  f.keys = std::move(keys);
  // Fixed so that a later record prepared with an empty editTime can be seen to take this one over
  // from the first record.
  f.editTime = "1700000000";
  f.mimeType = "application/octet-stream";
  // Per-client limits are counted by this string, so a test passes another address to get a
  // separate share.
  f.client = client;
  return f;
}
// Only keys are made here, no bodies: distinct n give distinct SHA-1 keys, and Key(n) is the same
// on every call.
inline std::string Key(int n) { return service::Sha1Key("chunk " + std::to_string(n)); }

class StoreContract : public ::testing::TestWithParam<StoreOpener> {
 protected:
  void SetUp() override {
    m_opened = GetParam()();
    // A skipping opener returns nullptr, so the assertion below must not run and count that as a
    // failure.
    if (IsSkipped()) return;  // an engine the environment does not name
    ASSERT_TRUE(m_opened);
  }
  // Valid only after SetUp asserted m_opened; a skipped test never reaches these.
  service::store::MetadataStore& Metadata() { return *m_opened->stores.metadata; }
  service::store::ChunkStore& Chunks() { return *m_opened->stores.chunks; }
  service::store::Lease& Lease() { return *m_opened->stores.lease; }

  std::string Store(const std::string& body) {
    std::unique_ptr<service::store::ChunkWriter> writer;
    EXPECT_EQ(Chunks().Begin(&writer), Status::kOk);
    EXPECT_EQ(writer->Write(body.data(), body.size()), Status::kOk);
    // Taken before Finish, so the contract needs the writer to know its key once the bytes are
    // written.
    const std::string key = writer->Key();
    EXPECT_EQ(writer->Finish(), Status::kOk);
    return key;
  }
  std::vector<bool> Referenced(const std::vector<std::string>& keys) {
    // One flag per asked key, in the order asked.
    std::vector<bool> referenced;
    EXPECT_EQ(Metadata().Referenced(keys, &referenced), Status::kOk);
    return referenced;
  }

  // Owns the stores and whatever they need for the test's whole life; null only when the opener
  // skipped.
  std::unique_ptr<OpenedStores> m_opened;
};

TEST_P(StoreContract, AChunkIsHeldUnderItsDigestAndReadByRange) {
  const std::string key = service::Sha1Key("0123456789");
  int64_t size = -1;
  // Both calls answer kNotFound, not an error, for a key never stored.
  EXPECT_EQ(Chunks().Size(key, &size), Status::kNotFound);
  std::string out;
  EXPECT_EQ(Chunks().Read(key, 0, 1, &out), Status::kNotFound);
  EXPECT_EQ(Store("0123456789"), key);
  ASSERT_EQ(Chunks().Size(key, &size), Status::kOk);
  EXPECT_EQ(size, 10);
  // Offset 3, length 4 of "0123456789" is "3456".
  ASSERT_EQ(Chunks().Read(key, 3, 4, &out), Status::kOk);
  EXPECT_EQ(out, "3456");
  EXPECT_EQ(Store("0123456789"), key) << "storing a held body again changes nothing";
  std::set<std::string> listed;
  EXPECT_EQ(Chunks().List([&](const std::vector<std::string>& keys) {
    listed.insert(keys.begin(), keys.end());
    return true;
  }), Status::kOk);
  EXPECT_EQ(listed, std::set<std::string>{key});
  int64_t bytes = 0;
  // The freed byte count comes back through the out parameter: 10 for this body; a second removal
  // finds nothing.
  EXPECT_EQ(Chunks().Remove(key, &bytes), Status::kOk);
  EXPECT_EQ(bytes, 10);
  EXPECT_EQ(Chunks().Remove(key, &bytes), Status::kNotFound);
  EXPECT_EQ(Chunks().Size(key, &size), Status::kNotFound);
}

TEST_P(StoreContract, AWriterDroppedUnfinishedLeavesNothing) {
  {
    std::unique_ptr<service::store::ChunkWriter> writer;
    ASSERT_EQ(Chunks().Begin(&writer), Status::kOk);
    ASSERT_EQ(writer->Write("half", 4), Status::kOk);
  }
  int64_t size = -1;
  EXPECT_EQ(Chunks().Size(service::Sha1Key("half"), &size), Status::kNotFound);
  bool any = false;
  // Returns false to stop at the first non-empty batch, after recording that one was seen.
  Chunks().List([&](const std::vector<std::string>& keys) { return !(any = !keys.empty()); });
  EXPECT_FALSE(any);
}

TEST_P(StoreContract, AnUploadAnswersForEachIndexAndTheClientsKeysAreBounded) {
  // The first field bounds the upload keys a client holds: 3 held plus 3 asked make 6, over 5, so
  // the second upload is refused.
  const ClientLimits limits{5, 0};
  std::string id;
  int64_t held = -1;
  // Key(1) appears twice and is counted twice: the held count reported below is 3, not 2.
  ASSERT_EQ(Metadata().CreateUpload(FileOf("a.bin", {Key(1), Key(2), Key(1)}), limits, &id, &held), Status::kOk);
  UploadChunk chunk;
  // Index 2 is the second Key(1); each answer also carries the upload's chunk count (3) and file
  // size (30).
  ASSERT_EQ(Metadata().FindUploadChunk(id, 2, &chunk), Status::kOk);
  EXPECT_EQ(chunk.chunks, 3);
  EXPECT_EQ(chunk.fileSize, 30);
  EXPECT_EQ(chunk.key, Key(1));
  // Index 3, one past the last, is answered kOk with an empty key, not kNotFound; only an unknown
  // upload id is kNotFound.
  ASSERT_EQ(Metadata().FindUploadChunk(id, 3, &chunk), Status::kOk);
  EXPECT_EQ(chunk.key, "") << "past the end";
  EXPECT_EQ(Metadata().FindUploadChunk("0123456789ab", 0, &chunk), Status::kNotFound);
  std::string second;
  EXPECT_EQ(Metadata().CreateUpload(FileOf("b.bin", {Key(3), Key(4), Key(5)}), limits, &second, &held),
            Status::kOverLimit);
  EXPECT_EQ(held, 3);
  EXPECT_EQ(Metadata().CreateUpload(FileOf("b.bin", {Key(3), Key(4), Key(5)}, "10.0.0.2"), limits, &second, &held),
            Status::kOk)
      << "another client has its own share";
  // Keys of open uploads count as referenced: Key(1) from a.bin, Key(4) from the other client's
  // b.bin; Key(9) is in nothing.
  EXPECT_EQ(Referenced({Key(1), Key(4), Key(9)}), (std::vector<bool>{true, true, false}));
}

TEST_P(StoreContract, FilesAreFoundByLinkAndByContentAndTheirKeysReadAWindowAtATime) {
  std::vector<std::string> keys;
  for (int i = 0; i < 50; ++i) keys.push_back(Key(i));
  FileRecord none;
  // FileForContent only copies content some record already has, so before any AddFile it finds
  // nothing.
  EXPECT_EQ(Metadata().FileForContent(FileOf("dir/a.bin", keys), {}, &none), Status::kNotFound);
  FileRecord first;
  ASSERT_EQ(Metadata().AddFile(FileOf("dir/a.bin", keys), {}, &first), Status::kOk);
  // The name is the path's last part: "dir/a.bin" gives "a.bin".
  EXPECT_EQ(first.name, "a.bin");
  EXPECT_EQ(first.chunks, 50);
  FileRecord again;
  NewFile prepared = FileOf("other/b.bin", keys);
  // Left empty so the new record takes these from the record whose content it shares.
  prepared.editTime.clear();
  prepared.mimeType.clear();
  ASSERT_EQ(Metadata().FileForContent(prepared, {}, &again), Status::kOk);
  EXPECT_NE(again.linkId, first.linkId) << "every record has a link id of its own";
  EXPECT_EQ(again.path, "other/b.bin");
  EXPECT_EQ(again.editTime, "1700000000") << "the first record's stands in";
  FileRecord found;
  ASSERT_EQ(Metadata().FindFile(again.linkId, &found), Status::kOk);
  // 50 keys at 10 bytes each.
  EXPECT_EQ(found.size, 500);
  EXPECT_EQ(found.chunks, 50);
  std::vector<std::string> window;
  // A window asked from 48 for 10 keys is cut short to the two that exist rather than refused.
  ASSERT_EQ(Metadata().FileKeys(first.linkId, 48, 10, &window), Status::kOk);
  EXPECT_EQ(window, (std::vector<std::string>{Key(48), Key(49)}));
  EXPECT_EQ(Metadata().FileKeys("0123456789abcdef", 0, 1, &window), Status::kNotFound);
  EXPECT_EQ(Metadata().FindFile("0123456789abcdef", &found), Status::kNotFound);

  std::vector<FileRecord> listed;
  ASSERT_EQ(Metadata().ListFiles(10, 0, &listed), Status::kOk);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].linkId, again.linkId) << "newest first";
  int64_t count = 0;
  ASSERT_EQ(Metadata().FileCount(&count), Status::kOk);
  EXPECT_EQ(count, 2);
  // Deleting one record leaves the other's content; a second delete of the same link id is
  // kNotFound.
  EXPECT_EQ(Metadata().DeleteFile(first.linkId), Status::kOk);
  EXPECT_EQ(Metadata().DeleteFile(first.linkId), Status::kNotFound);
  EXPECT_EQ(Metadata().FileKeys(again.linkId, 0, 1, &window), Status::kOk) << "the other record keeps the content";
  EXPECT_EQ(window, std::vector<std::string>{Key(0)});
}

// One client cannot use up what others may do with a file: it is bounded in
// the records it makes, whatever their content.
TEST_P(StoreContract, FileRecordsAreBoundedPerClientNotPerContent) {
  const ClientLimits limits{0, 3};
  const std::vector<std::string> keys = {Key(1)};
  FileRecord record;
  ASSERT_EQ(Metadata().AddFile(FileOf("a.bin", keys, "10.0.0.1"), limits, &record), Status::kOk);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Metadata().FileForContent(FileOf("a.bin", keys, "10.0.0.1"), limits, &record), Status::kOk);
  EXPECT_EQ(Metadata().FileForContent(FileOf("a.bin", keys, "10.0.0.1"), limits, &record), Status::kOverLimit);
  EXPECT_EQ(Metadata().AddFile(FileOf("c.bin", {Key(2)}, "10.0.0.1"), limits, &record), Status::kOverLimit);
  EXPECT_EQ(Metadata().FileForContent(FileOf("a.bin", keys, "10.0.0.2"), limits, &record), Status::kOk);
  int64_t count = 0;
  ASSERT_EQ(Metadata().FileCount(&count), Status::kOk);
  EXPECT_EQ(count, 4);
}

TEST_P(StoreContract, KeysStayReferencedUntilNoFileOrRemainingUploadNeedsThem) {
  std::string quiet, busy;
  // The held count may be passed as nullptr, and default limits are taken here.
  ASSERT_EQ(Metadata().CreateUpload(FileOf("quiet.bin", {Key(1)}), {}, &quiet, nullptr), Status::kOk);
  ASSERT_EQ(Metadata().CreateUpload(FileOf("busy.bin", {Key(2)}), {}, &busy, nullptr), Status::kOk);
  FileRecord file;
  ASSERT_EQ(Metadata().AddFile(FileOf("kept.bin", {Key(3), Key(1)}), {}, &file), Status::kOk);
  FileRecord doomed;
  ASSERT_EQ(Metadata().AddFile(FileOf("doomed.bin", {Key(4)}), {}, &doomed), Status::kOk);
  ASSERT_EQ(Metadata().DeleteFile(doomed.linkId), Status::kOk);
  // Key(4) drops out once its only file is deleted; Key(1) is held by both the quiet upload and
  // kept.bin.
  EXPECT_EQ(Referenced({Key(1), Key(2), Key(3), Key(4)}), (std::vector<bool>{true, true, true, false}));
  {
    // A PUT in flight keeps its upload, however quiet.
    auto hold = Metadata().HoldUpload(busy);
    // After 20 ms both uploads are older than the 10 given to ForgetStale, so only the hold keeps
    // busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Forgotten forgotten;
    ASSERT_EQ(Metadata().ForgetStale(10, &forgotten), Status::kOk);
    // One upload forgotten: quiet, not busy.
    EXPECT_EQ(forgotten.uploads, 1);
    UploadChunk chunk;
    EXPECT_EQ(Metadata().FindUploadChunk(quiet, 0, &chunk), Status::kNotFound);
    EXPECT_EQ(Metadata().FindUploadChunk(busy, 0, &chunk), Status::kOk);
  }
  EXPECT_EQ(Referenced({Key(1), Key(2), Key(3), Key(4)}), (std::vector<bool>{true, true, true, false}))
      << "Key(1) is still the kept file's";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Forgotten forgotten;
  ASSERT_EQ(Metadata().ForgetStale(10, &forgotten), Status::kOk);
  // The hold ended at the closing brace, so busy is forgotten now and Key(2), in nothing else, is
  // no longer referenced.
  EXPECT_EQ(forgotten.uploads, 1);
  EXPECT_EQ(Referenced({Key(1), Key(2), Key(3)}), (std::vector<bool>{true, false, true}));
}

TEST_P(StoreContract, ReportsComeBackInOrderPerPage) {
  ReportRecord r;
  r.query = "filesize=3&uploaded=0&speed=0&name=a";
  r.filesize = "3";
  r.uploaded = "0";
  r.speed = "0";
  r.name = "a";
  ASSERT_EQ(Metadata().AddReport("page-1", r), Status::kOk);
  r.uploaded = "3";
  r.url = "http://x/f/1/a";
  // The same record, changed, is added again; it comes back second.
  ASSERT_EQ(Metadata().AddReport("page-1", r), Status::kOk);
  std::vector<ReportRecord> reports;
  ASSERT_EQ(Metadata().Reports("page-1", &reports), Status::kOk);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].uploaded, "0");
  EXPECT_FALSE(reports[0].url);
  EXPECT_EQ(reports[1].url.value_or(""), "http://x/f/1/a");
  // receivedMs is set by the store, not by the caller.
  EXPECT_GT(reports[1].receivedMs, 0);
  // A page with no reports is kOk with an empty vector, and the earlier contents of the vector are
  // replaced.
  ASSERT_EQ(Metadata().Reports("page-2", &reports), Status::kOk);
  EXPECT_TRUE(reports.empty());
}

TEST_P(StoreContract, AnExclusiveHoldWaitsForSharedOnesAndKeepsThemOut) {
  auto shared = Lease().Shared();
  auto alsoShared = Lease().Shared();  // shared holders run side by side
  std::promise<void> got;
  // The collector keeps its exclusive hold for 50 ms after signalling.
  std::thread collector([&] {
    auto exclusive = Lease().Exclusive();
    got.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  auto future = got.get_future();
  // 100 ms without the signal shows the exclusive hold is blocked while shared ones exist.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  shared.reset();
  alsoShared.reset();
  // With both shared holds released, the exclusive one must be granted within 10 s.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  collector.join();
  // The collector has been joined, so its exclusive hold is gone and a shared one is granted
  // again.
  auto after = Lease().Shared();
  EXPECT_TRUE(after);
}

}  // namespace chunkup::testing
