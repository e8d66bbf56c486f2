// Uploads in progress.
#include "service/store/embedded/sqlite_metadata.h"
#include "service/store/embedded/sqlite_statement.h"
#include "service/text/random.h"

namespace chunkup::service::store {

namespace {
// TouchUpload writes touched_ms to the database at most once per this interval per upload. Touches
// in between only update m_touched in memory.
constexpr int64_t kTouchWriteMs = 60000;
}  // namespace

Status SqliteMetadata::CreateUpload(const NewFile& file, const ClientLimits& limits, std::string* id,
                                    int64_t* clientKeys) {
  const std::string newId = RandomHex(12);
  std::unique_lock<std::mutex> lock(m_lock);
  if (!m_db) return Status::kFailed;
  // Counted and recorded in one transaction: parallel prepares of one client
  // cannot all slip under the limit. Counted before the keys are stored too,
  // so an over-limit prepare stores nothing.
  auto overLimit = [&] {
    // A limit of zero or below turns the check off, and *clientKeys is then left unset.
    if (limits.uploadKeys <= 0) return Status::kOk;
    // Example: the client's uncommitted uploads hold 900 keys, this file has 200 and the limit is
    // 1000; 1100 > 1000 gives kOverLimit, with *clientKeys = 900.
    Statement held(*m_statements, "SELECT COALESCE(SUM(key_count), 0) FROM uploads WHERE client = ? AND committed_ms IS NULL");
    if (!held) return Status::kFailed;
    held.Bind(1, file.client);
    if (held.Step() != SQLITE_ROW) return Status::kFailed;
    if (clientKeys) *clientKeys = held.Int(0);
    return held.Int(0) + int64_t(file.keys.size()) > limits.uploadKeys ? Status::kOverLimit : Status::kOk;
  };
  if (Status s = overLimit(); s != Status::kOk) return s;
  int64_t content = 0;
  bool fresh = false;
  if (Status s = FillContent(file.size, file.keys, lock, &content, &fresh); s != Status::kOk) return s;
  const int64_t now = NowMs();
  const Status status = InTransaction([&] {
    if (Status s = overLimit(); s != Status::kOk) return s;
    if (fresh)
      if (Status s = CompleteContent(content); s != Status::kOk) return s;
    Statement st(*m_statements,
                 "INSERT INTO uploads(id, path, size, keys, created_ms, touched_ms, client, key_count, content_id)"
                 " VALUES(?,?,?,'',?,?,?,?,?)");
    if (!st) return Status::kFailed;
    st.Bind(1, newId);
    st.Bind(2, file.path);
    st.Bind(3, file.size);
    st.Bind(4, now);
    st.Bind(5, now);
    st.Bind(6, file.client);
    st.Bind(7, int64_t(file.keys.size()));
    st.Bind(8, content);
    return StatusOf(st.Step());
  });
  if (status != Status::kOk) {
    // A content this call created, but that no upload row now refers to, is dropped again. A
    // content that was found already existing is left alone.
    if (fresh) DropContent(content);
    return status;
  }
  // Both times start at now, so TouchUpload does not write touched_ms again for the next minute.
  m_touched[newId] = {now, now};
  *id = newId;
  return Status::kOk;
}

Status SqliteMetadata::FindUploadChunk(const std::string& id, int64_t index, UploadChunk* chunk) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_db) return Status::kFailed;
  Statement st(*m_statements,
               "SELECT u.size, c.chunks, (SELECT key FROM content_keys WHERE content = c.id AND idx = ?1)"
               " FROM uploads u JOIN contents c ON c.id = u.content_id WHERE u.id = ?2");
  if (!st) return Status::kFailed;
  st.Bind(1, index);
  st.Bind(2, id);
  const int rc = st.Step();
  // No row means no upload of this id, or an upload whose content row is gone, since the join
  // drops it.
  if (rc == SQLITE_DONE) return Status::kNotFound;
  if (rc != SQLITE_ROW) return StatusOf(rc);
  chunk->fileSize = st.Int(0);
  chunk->chunks = st.Int(1);
  chunk->key = st.Null(2) ? std::string() : st.Text(2);
  return Status::kOk;
}

void SqliteMetadata::TouchUpload(const std::string& id) {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_db) return;
  // After the clear, each upload's next touch writes again, because its written time starts at
  // zero.
  if (m_touched.size() > 100000) m_touched.clear();  // only the write rate depends on it
  Touch& t = m_touched[id];
  t.activity = now;
  // Example: written at 10000 and touched at 50000 gives 40000 < 60000, so only activity moves; a
  // touch at 70000 writes. A new entry has written = 0, so its first touch writes.
  if (now - t.written < kTouchWriteMs) return;
  Statement st(*m_statements, "UPDATE uploads SET touched_ms = ? WHERE id = ?");
  if (!st) return;
  st.Bind(1, now);
  st.Bind(2, id);
  // written advances only when the update ran, so a failed write is tried again on the next touch.
  if (st.Step() == SQLITE_DONE) t.written = now;
}

std::unique_ptr<MetadataStore::UploadHold> SqliteMetadata::HoldUpload(const std::string& id) {
  // One service per data folder: the PUTs in flight are all in this process.
  class Hold final : public UploadHold {
   public:
    Hold(SqliteMetadata& store, std::string id) : m_store(store), m_id(std::move(id)) {
      std::lock_guard<std::mutex> lock(m_store.m_lock);
      // Counted per id: overlapping PUTs of one upload each add one, and the entry is erased once
      // the last hold is destroyed.
      ++m_store.m_putsInFlight[m_id];
    }
    ~Hold() override {
      std::lock_guard<std::mutex> lock(m_store.m_lock);
      auto it = m_store.m_putsInFlight.find(m_id);
      if (it != m_store.m_putsInFlight.end() && --it->second <= 0) m_store.m_putsInFlight.erase(it);
    }

   private:
    SqliteMetadata& m_store;
    std::string m_id;
  };
  return std::make_unique<Hold>(*this, id);
}

void SqliteMetadata::MarkCommitted(const std::string& path, int64_t size, const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_db) return;
  std::optional<int64_t> content;
  // With no stored content of this size and these keys, nothing is marked.
  if (FindContent(size, keys, &content) != Status::kOk || !content) return;
  Statement st(*m_statements,
               "UPDATE uploads SET committed_ms = ? WHERE path = ? AND size = ? AND content_id = ? AND committed_ms IS NULL");
  if (!st) return;
  st.Bind(1, NowMs());
  st.Bind(2, path);
  st.Bind(3, size);
  st.Bind(4, *content);
  st.Step();
}

}  // namespace chunkup::service::store
