// The embedded backend (SQLite and a chunk folder) and the in-memory fake
// against the store contract, and what only the embedded backend does: take
// its folder's lock, and bring folders of older services up to date in place.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "service/store/embedded/embedded.h"
#include "tests/service/store/fake_store.h"
#include "tests/service/store/store_contract.h"
#include "tests/support/temp_dir.h"

namespace chunkup::testing {
namespace {

// Pairs the opened stores with the temporary folder they were opened in, so the folder lives
// exactly as long as the object the contract suite holds.
struct EmbeddedStores final : OpenedStores {
  TempDir dir;
};

// Opens a fresh embedded backend under <temp>/data. If opening fails, it records a non-fatal gtest
// failure carrying the backend's message and returns null instead of stores.
std::unique_ptr<OpenedStores> OpenEmbeddedStores() {
  auto opened = std::make_unique<EmbeddedStores>();
  std::string error;
  if (!service::store::OpenEmbedded(opened->dir.PathOf("data"), &opened->stores, &error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return opened;
}

// Keeps the FakeStores alive beside the stores moved out of it, because the fakes hold a reference
// to its counts.
struct FakeOpened final : OpenedStores {
  FakeStores fake;
};

std::unique_ptr<OpenedStores> OpenFakeStores() {
  auto opened = std::make_unique<FakeOpened>();
  opened->stores = std::move(opened->fake.stores);
  return opened;
}

// Each instantiation runs every StoreContract test with its own opener, so the embedded backend
// and the fake are held to the same contract.
INSTANTIATE_TEST_SUITE_P(Embedded, StoreContract, ::testing::Values(&OpenEmbeddedStores));
INSTANTIATE_TEST_SUITE_P(Fake, StoreContract, ::testing::Values(&OpenFakeStores));

// The first stores stay open for the whole test, so their lock on the folder is still held when
// the second open tries the same folder. The refusal must name another chunkup-service.
TEST(EmbeddedStore, ASecondOpenOfTheSameFolderIsRefused) {
  TempDir dir;
  Stores first, second;
  std::string error;
  ASSERT_TRUE(service::store::OpenEmbedded(dir.PathOf("data"), &first, &error)) << error;
  EXPECT_FALSE(service::store::OpenEmbedded(dir.PathOf("data"), &second, &error));
  EXPECT_NE(error.find("in use by another chunkup-service"), std::string::npos) << error;
}

// Runs one or more SQL statements. On failure it reports SQLite's message followed by the SQL that
// failed.
void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "") << sql;
}

// A database as services before this one wrote it: every file and upload
// holds its whole key list in a row.
TEST(EmbeddedStore, KeyListsKeptInRowsMoveToTheKeyTableInPlace) {
  TempDir dir;
  // The data folder is made here because sqlite3_open does not create parent directories.
  std::filesystem::create_directories(dir.PathOf("data"));
  const std::string k1 = service::Sha1Key("one"), k2 = service::Sha1Key("two"), k3 = service::Sha1Key("three");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.PathOf("data/service.sqlite3").c_str(), &db), SQLITE_OK);
    // The older schema keeps each key list as comma-separated text in a keys column of files and
    // uploads.
    Exec(db,
         "CREATE TABLE files(id INTEGER PRIMARY KEY, linkid TEXT UNIQUE NOT NULL, path TEXT NOT NULL,"
         " size INTEGER NOT NULL, keys TEXT NOT NULL, content TEXT NOT NULL, edit_time TEXT NOT NULL,"
         " mime_type TEXT NOT NULL, created_ms INTEGER NOT NULL);"
         "CREATE INDEX files_by_content ON files(size, content);"
         "CREATE TABLE uploads(id TEXT PRIMARY KEY, path TEXT NOT NULL, size INTEGER NOT NULL, keys TEXT NOT NULL,"
         " created_ms INTEGER NOT NULL, touched_ms INTEGER, committed_ms INTEGER);");
    const std::string now = std::to_string(FakeNowMs());
    // 8388609 is 2·4194304+1, so the first file has three chunks. Its list k1,k2,k1 checks that
    // both order and the repeated key survive the move. The second file has an empty list, so it
    // has zero chunks.
    Exec(db, "INSERT INTO files(linkid, path, size, keys, content, edit_time, mime_type, created_ms) VALUES"
             "('00112233aabbccdd', 'old/a.bin', 8388609, '" + k1 + "," + k2 + "," + k1 + "', 'x', '1', 'text/plain', " +
             now + "), ('1111222233334444', 'empty.txt', 0, '', 'y', '1', 'text/plain', " + now + ")");
    // The upload has a single key, k3, and no committed_ms.
    Exec(db, "INSERT INTO uploads(id, path, size, keys, created_ms, touched_ms) VALUES"
             "('aaaaaaaaaaaaaaaaaaaaaaaa', 'up.bin', 10, '" + k3 + "', " + now + ", " + now + ")");
    sqlite3_close(db);
  }
  Stores stores;
  std::string error;
  // This open finds the old rows and moves their lists into the key table.
  ASSERT_TRUE(service::store::OpenEmbedded(dir.PathOf("data"), &stores, &error)) << error;
  FileRecord file;
  ASSERT_EQ(stores.metadata->FindFile("00112233aabbccdd", &file), Status::kOk);
  EXPECT_EQ(file.chunks, 3);
  EXPECT_EQ(file.name, "a.bin");
  std::vector<std::string> keys;
  // Asking for 10 keys from index 0 returns only the three that exist, in their stored order.
  ASSERT_EQ(stores.metadata->FileKeys("00112233aabbccdd", 0, 10, &keys), Status::kOk);
  EXPECT_EQ(keys, (std::vector<std::string>{k1, k2, k1}));
  ASSERT_EQ(stores.metadata->FindFile("1111222233334444", &file), Status::kOk);
  // An empty list must become zero chunks, not one empty key.
  EXPECT_EQ(file.chunks, 0);
  UploadChunk chunk;
  ASSERT_EQ(stores.metadata->FindUploadChunk("aaaaaaaaaaaaaaaaaaaaaaaa", 0, &chunk), Status::kOk);
  EXPECT_EQ(chunk.key, k3);
  std::vector<bool> referenced;
  // k1 and k2 are referenced by a file and k3 by the upload. "four" was never stored, so it is
  // reported as not referenced.
  ASSERT_EQ(stores.metadata->Referenced({k1, k2, k3, service::Sha1Key("four")}, &referenced), Status::kOk);
  EXPECT_EQ(referenced, (std::vector<bool>{true, true, true, false}));
  // The same content committed again is found as the migrated file's.
  NewFile again;
  again.path = "new/a.bin";
  again.size = 8388609;
  again.keys = {k1, k2, k1};
  again.client = "10.0.0.1";
  // The lookup matches on size and key list only. The mime type "text/plain" comes from the
  // migrated row, since again sets none.
  ASSERT_EQ(stores.metadata->FileForContent(again, {}, &file), Status::kOk);
  EXPECT_EQ(file.mimeType, "text/plain");
  // Releases the stores, and with them the folder lock and database handle, before the test reads
  // the file directly.
  stores = Stores();
  // No row keeps a list any more, and opening again changes nothing.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.PathOf("data/service.sqlite3").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Sums the rows of both tables whose keys column is still non-empty. After the move this must be
  // 0.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (SELECT COUNT(*) FROM files WHERE keys != '') +"
                                   " (SELECT COUNT(*) FROM uploads WHERE keys != '')", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  // A second open must leave the moved keys as they are: still three, not duplicated.
  ASSERT_TRUE(service::store::OpenEmbedded(dir.PathOf("data"), &stores, &error)) << error;
  ASSERT_EQ(stores.metadata->FileKeys("00112233aabbccdd", 0, 10, &keys), Status::kOk);
  EXPECT_EQ(keys.size(), 3u);
}

}  // namespace
}  // namespace chunkup::testing
