// The PostgreSQL metadata backend (with the chunk folder) against the store
// contract, and what only it does: several instances on one database (the
// lease, the per-client limits, held uploads), its schema versions, and a
// server that goes away under a running store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <functional>
#include <thread>

#include <unistd.h>

#include "service/store/postgres/pg_metadata.h"
#include "service/store/postgres/pg_schema.h"
#include "service/store/stores.h"
#include "tests/service/store/postgres_test_db.h"
#include "tests/service/store/store_contract.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace chunkup::testing {
namespace {

using service::store::OpenStores;
using service::store::StoreOptions;

// One service instance: its own data folder (for chunks), a shared database.
struct Instance {
  TempDir dir;
  Stores stores;
  bool Open(const std::string& url) {
    StoreOptions options;
    options.dataDir = dir.PathOf("data");
    options.metadataUrl = url;
    std::string error;
    const bool ok = OpenStores(options, &stores, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  void Close() { stores = Stores(); }
};

struct PostgresOpened final : OpenedStores {
  FreshDatabase database;  // declared first: dropped after the stores close
  TempDir dir;
  ~PostgresOpened() override { stores = Stores(); }
};

std::unique_ptr<OpenedStores> OpenPostgresStores() {
  if (!PostgresOrSkip()) return nullptr;
  auto opened = std::make_unique<PostgresOpened>();
  StoreOptions options;
  options.dataDir = opened->dir.PathOf("data");
  options.metadataUrl = opened->database.Url();
  std::string error;
  if (!OpenStores(options, &opened->stores, &error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return opened;
}

INSTANTIATE_TEST_SUITE_P(Postgres, StoreContract, ::testing::Values(&OpenPostgresStores));

class PostgresStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PostgresOrSkip()) return;
    m_database = std::make_unique<FreshDatabase>();
  }
  void TearDown() override {
    a.Close();
    b.Close();
  }
  // Two instances on one database.
  bool OpenBoth() { return a.Open(m_database->Url()) && b.Open(m_database->Url()); }

  std::unique_ptr<FreshDatabase> m_database;
  Instance a, b;
};

TEST_F(PostgresStore, AnExclusiveHoldOnOneInstanceWaitsForSharedHoldsOnAnother) {
  if (IsSkipped()) return;
  ASSERT_TRUE(OpenBoth());
  auto shared = a.stores.lease->Shared();
  std::promise<void> got, release;
  std::thread collector([&] {
    auto exclusive = b.stores.lease->Exclusive();
    got.set_value();
    release.get_future().wait();
  });
  auto gotFuture = got.get_future();
  EXPECT_EQ(gotFuture.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the other instance's shared hold keeps the collection out";
  // A waiting collection holds up no prepare or commit (on either instance).
  auto another = std::async(std::launch::async, [&] { return b.stores.lease->Shared(); });
  if (another.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "a shared hold waited behind a collection that was itself waiting";
    shared.reset();  // lets everything through, so that the test ends
    release.set_value();
    collector.join();
    return;
  }
  another.get().reset();
  shared.reset();
  ASSERT_EQ(gotFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Now a prepare on the first instance waits for the collection.
  auto prepare = std::async(std::launch::async, [&] { return a.stores.lease->Shared(); });
  EXPECT_EQ(prepare.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  collector.join();
  EXPECT_EQ(prepare.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Prepares of one client spread over both instances at once: the limits
// hold across them (counted and recorded in one step per client).
TEST_F(PostgresStore, PerClientLimitsHoldAcrossInstancesUnderParallelCalls) {
  if (IsSkipped()) return;
  ASSERT_TRUE(OpenBoth());
  constexpr int kCalls = 12;
  std::atomic<int> uploads{0}, files{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      Stores& s = i % 2 ? a.stores : b.stores;
      std::string id;
      int64_t held = 0;
      // Three keys each against a limit of ten: three fit.
      const Status up = s.metadata->CreateUpload(FileOf("u" + std::to_string(i), {Key(3 * i), Key(3 * i + 1),
                                                                                   Key(3 * i + 2)}),
                                                 {10, 0}, &id, &held);
      if (up == Status::kOk) ++uploads;
      else if (up != Status::kOverLimit) ++failed;
      FileRecord record;
      const Status file = s.metadata->AddFile(FileOf("f" + std::to_string(i), {Key(1000 + i)}), {0, 4}, &record);
      if (file == Status::kOk) ++files;
      else if (file != Status::kOverLimit) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(uploads.load(), 3);
  EXPECT_EQ(files.load(), 4);
  int64_t count = 0;
  ASSERT_EQ(a.stores.metadata->FileCount(&count), Status::kOk);
  EXPECT_EQ(count, 4);
}

// The same content recorded through both instances at once is stored once.
TEST_F(PostgresStore, TheSameContentThroughBothInstancesAtOnceIsStoredOnce) {
  if (IsSkipped()) return;
  ASSERT_TRUE(OpenBoth());
  std::vector<std::string> keys;
  for (int k = 0; k < 200; ++k) keys.push_back(Key(k));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Stores& s = i % 2 ? a.stores : b.stores;
      std::string id;
      FileRecord record;
      const Status status = i % 4 < 2 ? s.metadata->CreateUpload(FileOf("u.bin", keys), {}, &id, nullptr)
                                      : s.metadata->AddFile(FileOf("f.bin", keys), {}, &record);
      if (status == Status::kOk) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(PgValue(m_database->Url(), "SELECT COUNT(*) FROM contents"), "1");
  EXPECT_EQ(PgValue(m_database->Url(), "SELECT COUNT(*) FROM content_keys"), "200");
}

// A collection on one instance drops a content no file refers to any more
// while the other instance records a new file of that content: the new
// file keeps every key, round after round.
TEST_F(PostgresStore, AFileRecordedWhileAnotherInstanceCollectsKeepsItsKeys) {
  if (IsSkipped()) return;
  ASSERT_TRUE(OpenBoth());
  std::vector<std::string> keys;
  for (int k = 0; k < 300; ++k) keys.push_back(Key(k));
  FileRecord previous;
  ASSERT_EQ(a.stores.metadata->AddFile(FileOf("f.bin", keys), {}, &previous), Status::kOk);
  for (int round = 0; round < 100; ++round) {
    FileRecord next;
    std::thread collector([&] {
      EXPECT_EQ(b.stores.metadata->DeleteFile(previous.linkId), Status::kOk);
      Forgotten forgotten;
      EXPECT_EQ(b.stores.metadata->ForgetStale(0, &forgotten), Status::kOk);
    });
    ASSERT_EQ(a.stores.metadata->AddFile(FileOf("f.bin", keys), {}, &next), Status::kOk);
    collector.join();
    Forgotten forgotten;
    ASSERT_EQ(b.stores.metadata->ForgetStale(0, &forgotten), Status::kOk);  // sweeps dropped key rows
    std::vector<std::string> got;
    ASSERT_EQ(a.stores.metadata->FileKeys(next.linkId, 0, 1000, &got), Status::kOk) << "round " << round;
    ASSERT_EQ(got, keys) << "round " << round;
    std::vector<bool> referenced;
    ASSERT_EQ(b.stores.metadata->Referenced({keys.front(), keys.back()}, &referenced), Status::kOk);
    ASSERT_EQ(referenced, (std::vector<bool>{true, true})) << "round " << round;
    previous = next;
  }
}

TEST_F(PostgresStore, AnUploadHeldByOneInstanceIsNotForgottenByAnother) {
  if (IsSkipped()) return;
  ASSERT_TRUE(OpenBoth());
  std::string id;
  ASSERT_EQ(a.stores.metadata->CreateUpload(FileOf("held.bin", {Key(1)}), {}, &id, nullptr), Status::kOk);
  {
    auto hold = a.stores.metadata->HoldUpload(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Forgotten forgotten;
    ASSERT_EQ(b.stores.metadata->ForgetStale(10, &forgotten), Status::kOk);
    EXPECT_EQ(forgotten.uploads, 0);
    UploadChunk chunk;
    EXPECT_EQ(b.stores.metadata->FindUploadChunk(id, 0, &chunk), Status::kOk);
    std::vector<bool> referenced;
    EXPECT_EQ(b.stores.metadata->Referenced({Key(1)}, &referenced), Status::kOk);
    EXPECT_EQ(referenced, std::vector<bool>{true});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Forgotten forgotten;
  ASSERT_EQ(b.stores.metadata->ForgetStale(10, &forgotten), Status::kOk);
  EXPECT_EQ(forgotten.uploads, 1) << "once let go it is forgotten like any quiet upload";
}

TEST_F(PostgresStore, TheSchemaIsMadeOnFirstOpenAndOlderVersionsAreBroughtUpToDate) {
  if (IsSkipped()) return;
  const std::string url = m_database->Url();
  // A database left at version 1 by an older service, with a file in it.
  {
    auto pool = std::make_shared<service::store::PgPool>(url, std::vector<std::pair<std::string, std::string>>{}, 1);
    std::string error;
    auto conn = pool->Acquire(std::chrono::seconds(10), &error);
    ASSERT_TRUE(conn) << error;
    ASSERT_TRUE(service::store::MigratePg(*conn, &error, 1)) << error;
  }
  ASSERT_EQ(PgValue(url, "SELECT version FROM chunkup_schema"), "1");
  const std::string digest = service::store::ContentDigest({Key(1), Key(2)});
  ASSERT_EQ(PgExecute(url, "INSERT INTO contents(id, size, digest, chunks) VALUES(7, 20, '" + digest + "', 2);"
                        "INSERT INTO content_keys VALUES(7, 0, '" + Key(1) + "'), (7, 1, '" + Key(2) + "');"
                        "INSERT INTO files(linkid, path, size, content_id, edit_time, mime_type, client, created_ms)"
                        " VALUES('00112233aabbccdd', 'old/a.bin', 20, 7, '1', 'text/plain', '10.0.0.1', 1)"),
            "");
  for (int open = 0; open < 2; ++open) {
    ASSERT_TRUE(a.Open(url));
    EXPECT_EQ(PgValue(url, "SELECT version FROM chunkup_schema"), std::to_string(service::store::kPgSchemaVersion));
    FileRecord file;
    ASSERT_EQ(a.stores.metadata->FindFile("00112233aabbccdd", &file), Status::kOk);
    EXPECT_EQ(file.chunks, 2);
    std::vector<std::string> keys;
    ASSERT_EQ(a.stores.metadata->FileKeys("00112233aabbccdd", 0, 10, &keys), Status::kOk);
    EXPECT_EQ(keys, (std::vector<std::string>{Key(1), Key(2)}));
    // The same content committed again is found as the old file's.
    ASSERT_EQ(a.stores.metadata->FileForContent(FileOf("new/a.bin", {Key(1), Key(2)}), {}, &file), Status::kOk);
    EXPECT_EQ(file.mimeType, "text/plain");
    a.Close();
  }
  int64_t count = 0;
  ASSERT_TRUE(a.Open(url));
  ASSERT_EQ(a.stores.metadata->FileCount(&count), Status::kOk);
  EXPECT_EQ(count, 3);
  a.Close();
  // A database a newer service has used is left alone.
  ASSERT_EQ(PgExecute(url, "UPDATE chunkup_schema SET version = 99"), "");
  StoreOptions options;
  options.dataDir = a.dir.PathOf("data");
  options.metadataUrl = url;
  std::string error;
  EXPECT_FALSE(OpenStores(options, &a.stores, &error));
  EXPECT_NE(error.find("newer than this service knows"), std::string::npos) << error;
}

TEST_F(PostgresStore, AnUnreachableDatabaseRefusesToOpenWithAClearMessage) {
  if (IsSkipped()) return;
  StoreOptions options;
  options.dataDir = a.dir.PathOf("data");
  options.metadataUrl = WithDatabase(PostgresServerUrl(), "chunkup_no_such_database");
  std::string error;
  EXPECT_FALSE(OpenStores(options, &a.stores, &error));
  EXPECT_NE(error.find("cannot connect to the metadata database"), std::string::npos) << error;
  options.metadataUrl = "mysql://user:secret@127.0.0.1/db";
  EXPECT_FALSE(OpenStores(options, &a.stores, &error));
  EXPECT_NE(error.find("not a postgresql:// connection URI"), std::string::npos) << error;
  EXPECT_EQ(error.find("secret"), std::string::npos) << "the password is not echoed";
}

// PostgreSQL's text holds no NUL byte: a value with one fails the call (and
// records nothing) rather than being cut short.
TEST_F(PostgresStore, AValueTheDatabaseCannotHoldFailsTheCallAndRecordsNothing) {
  if (IsSkipped()) return;
  ASSERT_TRUE(a.Open(m_database->Url()));
  NewFile file = FileOf("a.bin", {Key(1)});
  file.mimeType = std::string("text/plain\0evil", 15);
  FileRecord record;
  EXPECT_EQ(a.stores.metadata->AddFile(file, {}, &record), Status::kFailed);
  int64_t count = -1;
  ASSERT_EQ(a.stores.metadata->FileCount(&count), Status::kOk);
  EXPECT_EQ(count, 0);
}

// Writers keep recording files while `outage` takes the database away and
// brings it back: calls meanwhile fail as kFailed within a bounded time, work
// again afterwards, and every file reported recorded is there.
void WriteThrough(Stores& stores, const std::function<void()>& outage) {
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<std::string> recorded;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop && i < 100000; ++i) {
        FileRecord record;
        const Status s = stores.metadata->AddFile(
            FileOf("w" + std::to_string(w) + "-" + std::to_string(i), {Key(w * 100000 + i)}), {}, &record);
        if (s == Status::kOk) {
          std::lock_guard<std::mutex> guard(lock);
          recorded.push_back(record.linkId);
        } else {
          EXPECT_EQ(s, Status::kFailed);
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  outage();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GT(failed.load(), 0) << "some writes met the outage";
  int64_t count = 0;
  ASSERT_EQ(stores.metadata->FileCount(&count), Status::kOk);
  EXPECT_GE(count, int64_t(recorded.size()));
  EXPECT_LE(count, int64_t(recorded.size()) + failed.load()) << "only a failed call may have been recorded anyway";
  FileRecord record;
  for (const auto& linkId : recorded) EXPECT_EQ(stores.metadata->FindFile(linkId, &record), Status::kOk) << linkId;
  // The lease works again too (its connections were cut as well).
  auto exclusive = stores.lease->Exclusive();
  EXPECT_TRUE(exclusive);
}

// While the database is gone a call answers kFailed, within its bounded
// retries; the outage lasts longer than those, so the writers' calls fail too.
void ExpectCallsFail(Stores& stores) {
  const auto start = std::chrono::steady_clock::now();
  FileRecord record;
  EXPECT_EQ(stores.metadata->FindFile("0123456789abcdef", &record), Status::kFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

// The database's connections cut and new ones refused (as while a server
// restarts), on the shared test server: other tests' databases are untouched.
TEST_F(PostgresStore, CallsFailWhileTheDatabaseIsGoneAndWorkAgainAfterwards) {
  if (IsSkipped()) return;
  ASSERT_TRUE(a.Open(m_database->Url()));
  const std::string server = m_database->Server(), name = m_database->Name();
  WriteThrough(a.stores, [&] {
    ASSERT_EQ(PgExecute(server, "ALTER DATABASE " + name + " ALLOW_CONNECTIONS false"), "");
    ASSERT_EQ(PgExecute(server, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'"),
              "");
    ExpectCallsFail(a.stores);
    ASSERT_EQ(PgExecute(server, "ALTER DATABASE " + name + " ALLOW_CONNECTIONS true"), "");
  });
  // Connections lost while idle (a restart between calls): the next call
  // still gets through, however many lost ones the pool held.
  // (Calls long enough to overlap open every connection the pool has.)
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] {
      std::vector<std::string> keys;
      for (int k = 0; k < 20000; ++k) keys.push_back(Key(1000000 + i * 20000 + k));
      FileRecord record;
      EXPECT_EQ(a.stores.metadata->AddFile(FileOf("long" + std::to_string(i), keys), {}, &record), Status::kOk);
    });
  for (auto& t : callers) t.join();
  const std::string open =
      PgValue(server, "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '" + name + "' AND state = 'idle'");
  EXPECT_GE(std::atoi(open.c_str()), 6) << "the pool holds more idle connections than a call tries";
  ASSERT_EQ(PgExecute(server, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'"),
            "");
  int64_t count = 0;
  EXPECT_EQ(a.stores.metadata->FileCount(&count), Status::kOk);
}

// A server of its own (started with the engine script, as root), stopped and
// started again under the running store.
TEST_F(PostgresStore, AServerRestartedUnderARunningStoreLosesNothingReportedStored) {
  if (IsSkipped()) return;
  if (::geteuid() != 0) GTEST_SKIP() << "starting a server of its own needs root (runuser -u postgres)";
  const std::string script = std::string(CHUNKUP_SOURCE_DIR) + "/scripts/engines/postgres.sh";
  TempDir serverDir;
  int port = 56000 + int(::getpid() % 2000);
  while (!PortIsFree(port) && port < 65000) ++port;
  const std::string up = script + " up " + serverDir.PathOf("pg") + " " + std::to_string(port) + " >/dev/null";
  const std::string down = script + " down " + serverDir.PathOf("pg");
  ASSERT_EQ(std::system(up.c_str()), 0);
  struct Down {
    std::string command;
    ~Down() { std::system(command.c_str()); }
  } stopAtEnd{down};
  FreshDatabase database("postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/postgres");
  ASSERT_TRUE(a.Open(database.Url()));
  WriteThrough(a.stores, [&] {
    ASSERT_EQ(std::system(down.c_str()), 0);
    ExpectCallsFail(a.stores);
    ASSERT_EQ(std::system(up.c_str()), 0);
  });
  a.Close();
}

}  // namespace
}  // namespace chunkup::testing
