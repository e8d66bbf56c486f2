// The metadata store on PostgreSQL, shared by every service instance that
// names the same database. The layout follows the embedded store's: each
// content (a size and its key list) once, its keys a row each, and uploads
// and files referring to it; no statement reads a whole key list but the one
// that writes it.
//
// Every call runs on a connection of a bounded pool, as one statement or one
// transaction (see pg_connection.h for retries). Limits per client are
// counted and recorded under a transaction-scoped advisory lock per client,
// so prepares on different instances cannot all slip under them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/store/metadata_store.h"
#include "service/store/postgres/pg_connection.h"

namespace chunkup::service::store {

// Contents are found again by size, chunk count and a digest of the key list.
std::string ContentDigest(const std::vector<std::string>& keys);

class PgMetadata final : public MetadataStore {
 public:
  // pool: the connections every call uses (the tables already migrated).
  explicit PgMetadata(std::shared_ptr<PgPool> pool);
  ~PgMetadata() override;
  PgMetadata(const PgMetadata&) = delete;
  PgMetadata& operator=(const PgMetadata&) = delete;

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

  // A hold row lives this long past its last renewal; holds are renewed
  // every kHoldRenewMs while their PUT runs.
  static constexpr int64_t kHoldLifeMs = 120000;
  static constexpr int64_t kHoldRenewMs = 30000;

 private:
  // Inside a transaction: the id of the content of this size and keys,
  // stored (with its key rows) when none is yet; nullopt for none with
  // create false.
  Status FindContent(PgConnection& conn, int64_t size, const std::vector<std::string>& keys, bool create,
                     std::optional<int64_t>* id);
  // Inside a transaction: kOverLimit when the client made limits.filesPerDay
  // records in the last day (taking the client's lock first).
  Status ClientOverFiles(PgConnection& conn, const std::string& client, const ClientLimits& limits);
  Status InsertFile(PgConnection& conn, const NewFile& file, int64_t content, FileRecord* record);
  // One short step of dropping the key rows of contents nothing refers to;
  // false in *more once none are left.
  Status DropDeadKeys(bool* more);
  Status DropUnreferencedContents();

  // The hold rows of this instance's PUTs in flight are renewed by one thread.
  void RenewHolds();
  void EndHold(int64_t serial, const std::string& upload);

  std::shared_ptr<PgPool> m_pool;
  const std::string m_instance;  // names this store's hold rows
  std::atomic<int64_t> m_nextHold{0};
  std::mutex m_renewLock;
  std::condition_variable m_renewCv;
  bool m_closing = false;  // guarded by m_renewLock
  std::thread m_renewer;
};

}  // namespace chunkup::service::store
