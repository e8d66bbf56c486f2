// The embedded backend's metadata store: SQLite in <data>/service.sqlite3.
// Each content (a size and its key list) is stored once, its keys one row
// each (content_keys), and files and uploads refer to it: no statement reads
// a whole key list but the one that writes it.
//
// One connection, guarded by m_lock: every method holds it for one short step
// (a collection's work is cut into many), so no caller waits long behind
// another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/store/embedded/disk_reserve.h"
#include "service/store/embedded/sqlite_statement.h"
#include "service/store/metadata_store.h"

namespace chunkup::service::store {

class SqliteMetadata final : public MetadataStore {
 public:
  SqliteMetadata() = default;
  ~SqliteMetadata() override;
  SqliteMetadata(const SqliteMetadata&) = delete;
  SqliteMetadata& operator=(const SqliteMetadata&) = delete;
  // Opens (creating) the database and brings an older one's tables up to
  // date in place; false with a message.
  bool Open(const std::string& dataDir, std::shared_ptr<DiskReserve> reserve, std::string* error);

  Status CreateUpload(const NewFile& file, const ClientLimits& limits, std::string* id, int64_t* clientKeys) override;
  Status FindUploadChunk(const std::string& id, int64_t index, UploadChunk* chunk) override;
  void TouchUpload(const std::string& id) override;
  std::unique_ptr<UploadHold> HoldUpload(const std::string& id) override;
  void MarkCommitted(const std::string& path, int64_t size, const std::vector<std::string>& keys) override;

  Status FileForContent(const NewFile& file, const ClientLimits& limits, FileRecord* record) override;
  Status AddFile(const NewFile& file, const ClientLimits& limits, FileRecord* record) override;
  Status FindFile(const std::string& linkId, FileRecord* record) override;
  Status FileKeys(const std::string& linkId, int64_t first, int64_t count, std::vector<std::string>* keys) override;
  Status ListFiles(int64_t limit, int64_t offset, std::vector<FileRecord>* files) override;
  Status FileCount(int64_t* count) override;
  Status DeleteFile(const std::string& linkId) override;

  Status ForgetStale(int64_t uploadTtlMs, Forgotten* forgotten) override;
  Status Referenced(const std::vector<std::string>& keys, std::vector<bool>* referenced) override;

  Status AddReport(const std::string& page, const ReportRecord& report) override;
  Status Reports(const std::string& page, std::vector<ReportRecord>* reports) override;

  // Blocks until the key rows of contents nothing refers to any more are
  // gone (for benchmarks and tests: the service never waits for it).
  void WaitForSweep();

  // Writing or dropping many key rows (the key index is visited at random)
  // goes in steps of about this long, with the database let go between
  // them; the clock is read every kKeyRowsPerBatch rows.
  static constexpr std::chrono::milliseconds kStepTime{25};
  static constexpr int64_t kKeyRowsPerBatch = 50;

 private:
  // The rest: m_lock held.
  bool Exec(const char* sql);
  Status StatusOf(int rc);
  // Runs body inside one transaction, committed when it returns kOk.
  Status InTransaction(const std::function<Status()>& body);
  // The same for one step of writing or dropping key rows: its commit does
  // not wait for the disk (what such steps write is relied on only after a
  // later transaction, which does).
  Status InStep(const std::function<Status()>& body);
  bool Migrate(std::unique_lock<std::mutex>& lock, std::string* error);
  // The content's id, or nullopt when none is stored (kOk) or it cannot be read.
  Status FindContent(int64_t size, const std::vector<std::string>& keys, std::optional<int64_t>* id);
  // Finds the content, or stores it (its key rows a step at a time, letting
  // go of lock between steps) as not yet complete: *fresh then, and the
  // caller completes it (CompleteContent) in the transaction that records
  // what refers to it, or drops it (DropContent).
  Status FillContent(int64_t size, const std::vector<std::string>& keys, std::unique_lock<std::mutex>& lock,
                     int64_t* id, bool* fresh);
  Status CompleteContent(int64_t id);
  void DropContent(int64_t id);
  Status ClientOverFiles(const std::string& client, const ClientLimits& limits);
  Status InsertFile(const NewFile& file, int64_t contentId, FileRecord* record);
  Status DeleteFileRow(const std::string& linkId);
  Status WriteTouches();
  Status ForgetStaleRows(int64_t uploadTtlMs, Forgotten* forgotten);
  // One step of dropping the key rows of contents nothing refers to; false
  // in *more when none are left.
  Status DropDeadKeys(bool* more);

  // The key rows of contents nothing refers to go in the background, a step
  // at a time, woken by ForgetStale (and at open): no caller waits for them,
  // and a service restarting next to many of them answers at once.
  void WakeSweeper();
  void Sweep();
  bool Closing();
  std::thread m_sweeper;
  std::mutex m_sweepLock;  // guards the three below
  std::condition_variable m_sweepCv;
  bool m_sweepWanted = false, m_sweeping = false, m_closing = false;

  sqlite3* m_db = nullptr;
  std::unique_ptr<StatementCache> m_statements;  // of m_db, gone before it closes
  std::shared_ptr<DiskReserve> m_reserve;
  // Lets callers waiting for m_lock go first (a mutex hands itself back to
  // the thread that lets go of it, not to the ones that wait).
  void LetOthersIn(std::unique_lock<std::mutex>& lock);

  std::mutex m_lock;  // guards m_db, m_touched, m_putsInFlight
  struct Touch {
    int64_t activity = 0;  // last chunk PUT (ms)
    int64_t written = 0;   // last time that was written to the database
  };
  // Activity is written at most once a minute an upload, and at a collection.
  std::unordered_map<std::string, Touch> m_touched;
  std::unordered_map<std::string, int> m_putsInFlight;
};

}  // namespace chunkup::service::store
