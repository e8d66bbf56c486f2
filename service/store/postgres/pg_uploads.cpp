// Uploads in progress, and the chunk PUTs in flight that keep them.
#include <chrono>

#include "service/store/postgres/pg_metadata.h"
#include "service/text/random.h"

namespace chunkup::service::store {

// m_instance is a random tag that marks this instance's rows in upload_holds, and the thread
// started here runs RenewHolds until the destructor stops it.
PgMetadata::PgMetadata(std::shared_ptr<PgPool> pool)
    : m_pool(std::move(pool)), m_instance(RandomHex(12)), m_renewer([this] { RenewHolds(); }) {}

// m_closing is set under m_renewLock, so the renewer cannot check its wait predicate and then miss
// the wake-up. The join may wait for one renewal statement that is already running.
PgMetadata::~PgMetadata() {
  {
    std::lock_guard<std::mutex> lock(m_renewLock);
    m_closing = true;
  }
  m_renewCv.notify_all();
  m_renewer.join();
}

// One transaction does three things: it checks the optional per-client bound, finds or makes the
// contents row for the file's size and keys, and inserts the upload. *id is written only when all
// three succeed. For example, with uploadKeys 100 and 90 keys held, a 15-key file gives 105 and is
// refused with kOverLimit, while a 10-key file gives exactly 100 and is accepted.
Status PgMetadata::CreateUpload(const NewFile& file, const ClientLimits& limits, std::string* id,
                                int64_t* clientKeys) {
  const std::string newId = RandomHex(12);
  const int64_t now = PgNowMs();
  return InTransaction(*m_pool, "recording an upload", [&](PgConnection& conn) {
    if (limits.uploadKeys > 0) {
      // The client's lock, then its count: a prepare of the same client on
      // any instance waits here until this one has recorded its upload.
      PgResult locked = conn.Exec("SELECT pg_advisory_xact_lock(2, hashtext($1))", PgParams().Add(file.client));
      if (Status s = StatusOf(locked, conn, "locking a client"); s != Status::kOk) return s;
      PgResult held = conn.Exec(
          "SELECT COALESCE(SUM(key_count), 0) FROM uploads WHERE client = $1 AND committed_ms IS NULL",
          PgParams().Add(file.client));
      if (Status s = StatusOf(held, conn, "counting a client's keys"); s != Status::kOk) return s;
      // clientKeys gets the count from before this upload, and it is filled in even when the bound
      // then refuses it.
      if (clientKeys) *clientKeys = held.Int(0, 0);
      if (held.Int(0, 0) + int64_t(file.keys.size()) > limits.uploadKeys) return Status::kOverLimit;
    }
    std::optional<int64_t> content;
    // *content is dereferenced in the insert below, so FindContent has to fill it whenever it
    // returns kOk.
    if (Status s = FindContent(conn, file.size, file.keys, true, &content); s != Status::kOk) return s;
    // touched_ms starts equal to created_ms because both take $7.
    PgResult added = conn.Exec(
        "INSERT INTO uploads(id, path, size, content_id, client, key_count, created_ms, touched_ms)"
        " VALUES($1, $2, $3, $4, $5, $6, $7, $7)",
        PgParams().Add(newId).Add(file.path).Add(file.size).Add(*content).Add(file.client)
            .Add(int64_t(file.keys.size())).Add(now));
    if (Status s = StatusOf(added, conn, "recording an upload"); s != Status::kOk) return s;
    *id = newId;
    return Status::kOk;
  });
}

// The scalar subquery yields NULL when the content has no key at that index, such as past the end
// or a negative index, and that becomes "". An unknown upload id gives no row and so kNotFound.
Status PgMetadata::FindUploadChunk(const std::string& id, int64_t index, UploadChunk* chunk) {
  return Run(*m_pool, "finding an upload", [&](PgConnection& conn) {
    PgResult found = conn.Exec(
        "SELECT u.size, c.chunks, (SELECT key FROM content_keys WHERE content = c.id AND idx = $2)"
        " FROM uploads u JOIN contents c ON c.id = u.content_id WHERE u.id = $1",
        PgParams().Add(id).Add(index));
    if (Status s = StatusOf(found, conn, "finding an upload"); s != Status::kOk) return s;
    if (found.Rows() == 0) return Status::kNotFound;
    chunk->fileSize = found.Int(0, 0);
    chunk->chunks = found.Int(0, 1);
    chunk->key = found.Null(0, 2) ? std::string() : found.Text(0, 2);
    return Status::kOk;
  });
}

// GREATEST keeps touched_ms from moving back when touches race or the instances' clocks differ.
// The status is dropped, so a failed touch goes unnoticed.
void PgMetadata::TouchUpload(const std::string& id) {
  Run(*m_pool, "touching an upload", [&](PgConnection& conn) {
    return StatusOf(conn.Exec("UPDATE uploads SET touched_ms = GREATEST(touched_ms, $2) WHERE id = $1",
                              PgParams().Add(id).Add(PgNowMs())),
                    conn, "touching an upload");
  });
}

// (m_instance, serial) names the row, and it lapses at until_ms unless RenewHolds pushes it on.
// The Hold deletes the row through EndHold when it is destroyed.
std::unique_ptr<MetadataStore::UploadHold> PgMetadata::HoldUpload(const std::string& id) {
  // A row per PUT, so that holds of one upload on several instances (or
  // several on one) end each on their own.
  class Hold final : public UploadHold {
   public:
    Hold(PgMetadata& store, int64_t serial, std::string id) : m_store(store), m_serial(serial), m_id(std::move(id)) {}
    ~Hold() override { m_store.EndHold(m_serial, m_id); }

   private:
    PgMetadata& m_store;
    int64_t m_serial;
    std::string m_id;
  };
  const int64_t serial = m_nextHold++;
  // When the row cannot be written the database is out of reach, and the
  // PUT fails at its next step anyway.
  Run(*m_pool, "holding an upload", [&](PgConnection& conn) {
    return StatusOf(conn.Exec("INSERT INTO upload_holds(instance, serial, upload, until_ms) VALUES($1, $2, $3, $4)"
                              " ON CONFLICT DO NOTHING",
                              PgParams().Add(m_instance).Add(serial).Add(id).Add(PgNowMs() + kHoldLifeMs)),
                    conn, "holding an upload");
  });
  // The Hold is returned even when the insert failed. Its end then deletes nothing but still
  // touches the upload.
  return std::make_unique<Hold>(*this, serial, id);
}

// One statement both removes the hold row and moves touched_ms forward, never back, so the
// upload's staleness counts from the end of the PUT.
void PgMetadata::EndHold(int64_t serial, const std::string& upload) {
  // The upload was active until now.
  Run(*m_pool, "letting go of an upload", [&](PgConnection& conn) {
    return StatusOf(conn.Exec("WITH gone AS (DELETE FROM upload_holds WHERE instance = $1 AND serial = $2)"
                              " UPDATE uploads SET touched_ms = GREATEST(touched_ms, $4) WHERE id = $3",
                              PgParams().Add(m_instance).Add(serial).Add(upload).Add(PgNowMs())),
                    conn, "letting go of an upload");
  });
}

// Every kHoldRenewMs this pushes all of this instance's holds to now plus kHoldLifeMs. The lock is
// dropped during the statement so the destructor can set m_closing meanwhile. Holds of an instance
// that stops renewing run out within kHoldLifeMs.
void PgMetadata::RenewHolds() {
  std::unique_lock<std::mutex> lock(m_renewLock);
  // wait_for returns true once m_closing is set, which ends the loop; a timeout returns false and
  // leads to one more renewal.
  while (!m_renewCv.wait_for(lock, std::chrono::milliseconds(kHoldRenewMs), [this] { return m_closing; })) {
    lock.unlock();
    Run(*m_pool, "renewing holds", [&](PgConnection& conn) {
      return StatusOf(conn.Exec("UPDATE upload_holds SET until_ms = $2 WHERE instance = $1",
                                PgParams().Add(m_instance).Add(PgNowMs() + kHoldLifeMs)),
                      conn, "renewing holds");
    });
    lock.lock();
  }
}

// Every uncommitted upload with this path and size whose content matches the size, the key digest
// and the chunk count is marked. If no contents row matches, the subquery is NULL and no row
// changes.
void PgMetadata::MarkCommitted(const std::string& path, int64_t size, const std::vector<std::string>& keys) {
  Run(*m_pool, "marking uploads committed", [&](PgConnection& conn) {
    return StatusOf(conn.Exec("UPDATE uploads SET committed_ms = $1 WHERE path = $2 AND size = $3"
                              " AND committed_ms IS NULL AND content_id ="
                              " (SELECT id FROM contents WHERE size = $3 AND digest = $4 AND chunks = $5)",
                              PgParams().Add(PgNowMs()).Add(path).Add(size).Add(ContentDigest(keys))
                                  .Add(int64_t(keys.size()))),
                    conn, "marking uploads committed");
  });
}

}  // namespace chunkup::service::store
