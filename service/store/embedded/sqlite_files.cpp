// Contents and the files that refer to them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "service/store/embedded/sqlite_metadata.h"
#include "service/store/embedded/sqlite_statement.h"
#include "service/text/chunk_key.h"
#include "service/text/random.h"

namespace chunkup::service::store {

namespace {

// Contents are found again by size and a digest of their key list.
std::string ContentDigest(const std::vector<std::string>& keys) { return Sha1Key(JoinKeys(keys)); }

// Columns in the order ReadFileRow reads them. The LEFT JOIN keeps a file with no matching
// contents row, and COALESCE then gives its chunk count as 0 rather than NULL.
constexpr const char* kFileColumns =
    "SELECT f.linkid, f.path, f.size, COALESCE(c.chunks, 0), f.edit_time, f.mime_type, f.created_ms"
    " FROM files f LEFT JOIN contents c ON c.id = f.content_id";

FileRecord ReadFileRow(const Statement& st) {
  FileRecord f;
  f.linkId = st.Text(0);
  f.path = st.Text(1);
  f.name = NameOfPath(f.path);
  f.size = st.Int(2);
  f.chunks = st.Int(3);
  f.editTime = st.Text(4);
  f.mimeType = st.Text(5);
  f.createdMs = st.Int(6);
  return f;
}

}  // namespace

// Matches size, digest and key count together. Only complete rows count, so a content still being
// filled, or never completed, is not found. ORDER BY id picks the oldest of several matches.
Status SqliteMetadata::FindContent(int64_t size, const std::vector<std::string>& keys, std::optional<int64_t>* id) {
  Statement st(m_db,
               "SELECT id FROM contents WHERE size = ? AND digest = ? AND chunks = ? AND complete = 1"
               " ORDER BY id LIMIT 1");
  if (!st) return Status::kFailed;
  st.Bind(1, size);
  st.Bind(2, ContentDigest(keys));
  st.Bind(3, int64_t(keys.size()));
  const int rc = st.Step();
  if (rc == SQLITE_ROW) *id = st.Int(0);
  else if (rc == SQLITE_DONE) id->reset();
  else return StatusOf(rc);
  return Status::kOk;
}

// Entered with lock held and returns holding it. The 1 ms sleep gives a thread blocked on the
// mutex time to take it first.
void SqliteMetadata::LetOthersIn(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lock.lock();
}

// A complete stored copy is reused with *fresh false. Otherwise the contents row commits on its
// own, outside any transaction, before any key rows. While lock is let go between steps,
// FindContent does not see that row, so a concurrent caller with the same size and keys stores a
// row of its own.
Status SqliteMetadata::FillContent(int64_t size, const std::vector<std::string>& keys,
                                   std::unique_lock<std::mutex>& lock, int64_t* id, bool* fresh) {
  *fresh = false;
  if (!m_db) return Status::kFailed;
  std::optional<int64_t> found;
  if (Status s = FindContent(size, keys, &found); s != Status::kOk) return s;
  if (found) {
    *id = *found;
    return Status::kOk;
  }
  Statement add(m_db, "INSERT INTO contents(size, digest, chunks, complete) VALUES(?,?,?,0)");
  if (!add) return Status::kFailed;
  add.Bind(1, size);
  add.Bind(2, ContentDigest(keys));
  add.Bind(3, int64_t(keys.size()));
  if (Status s = StatusOf(add.Step()); s != Status::kOk) return s;
  *id = sqlite3_last_insert_rowid(m_db);
  // Rows go in in key order: the key index is then visited page after page
  // rather than at random (the rows' own table is written at its end anyway).
  std::vector<uint32_t> order(keys.size());
  // For keys {"c","a","b"}, order is sorted to {1,2,0}, and the rows go in as (1,"a"), (2,"b"),
  // (0,"c"). idx keeps the original position, which FileKeys orders by.
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  // next is captured by reference, so each step resumes where the last one stopped. An empty key
  // list skips the loop and leaves a fresh content with no key rows.
  for (size_t next = 0; next < keys.size();) {
    if (next > 0) LetOthersIn(lock);
    // Rows go in until the step has taken its share of time (see DropDeadKeys).
    const auto until = std::chrono::steady_clock::now() + kStepTime;
    const Status s = InStep([&] {
      Statement key(m_db, "INSERT INTO content_keys(content, idx, key) VALUES(?,?,?)");
      if (!key) return Status::kFailed;
      do {
        key.Reset();
        key.Bind(1, *id);
        key.Bind(2, int64_t(order[next]));
        key.Bind(3, keys[order[next]]);
        if (Status k = StatusOf(key.Step()); k != Status::kOk) return k;
        ++next;
      } while (next < keys.size() && (next % kKeyRowsPerBatch != 0 || std::chrono::steady_clock::now() < until));
      return Status::kOk;
    });
    // Key rows from earlier steps are already committed. DropContent queues them for the sweep and
    // deletes the contents row.
    if (s != Status::kOk) {
      DropContent(*id);
      return s;
    }
  }
  *fresh = true;
  return Status::kOk;
}

Status SqliteMetadata::CompleteContent(int64_t id) {
  Statement st(m_db, "UPDATE contents SET complete = 1 WHERE id = ?");
  if (!st) return Status::kFailed;
  st.Bind(1, id);
  return StatusOf(st.Step());
}

// The contents row is deleted only after its id is queued in dead_contents, so it never disappears
// without its key rows being queued. Dropping an id twice is harmless, and failures are not
// reported.
void SqliteMetadata::DropContent(int64_t id) {
  // Its key rows go with the next collection.
  Statement dead(m_db, "INSERT OR IGNORE INTO dead_contents(id) VALUES(?)");
  Statement drop(m_db, "DELETE FROM contents WHERE id = ?");
  if (!dead || !drop) return;
  dead.Bind(1, id);
  drop.Bind(1, id);
  if (dead.Step() == SQLITE_DONE) drop.Step();
}

// A limit of zero or less means no limit. Otherwise it counts this client's files created in the
// last 86,400,000 ms. With filesPerDay = 3, the result is kOverLimit once three are present.
Status SqliteMetadata::ClientOverFiles(const std::string& client, const ClientLimits& limits) {
  if (limits.filesPerDay <= 0) return Status::kOk;
  Statement st(m_db, "SELECT COUNT(*) FROM files WHERE client = ? AND created_ms > ?");
  if (!st) return Status::kFailed;
  st.Bind(1, client);
  st.Bind(2, NowMs() - 86400000);
  if (st.Step() != SQLITE_ROW) return Status::kFailed;
  return st.Int(0) >= limits.filesPerDay ? Status::kOverLimit : Status::kOk;
}

// The link id is random. The old content column gets the digest, and keys stays empty because the
// key list lives in content_keys. *record is set only after the row is stored.
Status SqliteMetadata::InsertFile(const NewFile& file, int64_t contentId, FileRecord* record) {
  FileRecord f = RecordOf(file, RandomHex(8), NowMs());
  Statement st(m_db,
               "INSERT INTO files(linkid, path, size, keys, content, edit_time, mime_type, created_ms, content_id, client)"
               " VALUES(?,?,?,'',?,?,?,?,?,?)");
  if (!st) return Status::kFailed;
  st.Bind(1, f.linkId);
  st.Bind(2, f.path);
  st.Bind(3, f.size);
  st.Bind(4, ContentDigest(file.keys));
  st.Bind(5, f.editTime);
  st.Bind(6, f.mimeType);
  st.Bind(7, f.createdMs);
  st.Bind(8, contentId);
  st.Bind(9, file.client);
  if (Status s = StatusOf(st.Step()); s != Status::kOk) return s;
  *record = std::move(f);
  return Status::kOk;
}

// Everything runs in one transaction under a lock_guard, since nothing here lets m_lock go. It
// returns kNotFound when no complete content matches, or when only uploads refer to it.
Status SqliteMetadata::FileForContent(const NewFile& file, const ClientLimits& limits, FileRecord* record) {
  std::lock_guard<std::mutex> lock(m_lock);
  return InTransaction([&] {
    std::optional<int64_t> content;
    if (Status s = FindContent(file.size, file.keys, &content); s != Status::kOk) return s;
    if (!content) return Status::kNotFound;
    // Every prepare of held content gets a record of its own, whatever its
    // name: handing back an existing record would give its link id to anyone
    // who knows the file's size and keys.
    Statement first(m_db, "SELECT edit_time, mime_type FROM files WHERE content_id = ? ORDER BY id LIMIT 1");
    if (!first) return Status::kFailed;
    first.Bind(1, *content);
    const int rc = first.Step();
    if (rc == SQLITE_DONE) return Status::kNotFound;  // only uploads refer to it
    if (rc != SQLITE_ROW) return StatusOf(rc);
    // The limit is checked only once there is something to hand back, so unknown content gives
    // kNotFound rather than kOverLimit.
    if (Status s = ClientOverFiles(file.client, limits); s != Status::kOk) return s;
    NewFile copy = file;
    copy.editTime = first.Text(0);
    copy.mimeType = first.Text(1);
    return InsertFile(copy, *content, record);
  });
}

// The content is filled outside the transaction because FillContent lets m_lock go between steps.
// The limit is checked before filling, so a refused client writes no key rows, and checked again
// inside the transaction, since others may have added files meanwhile.
Status SqliteMetadata::AddFile(const NewFile& file, const ClientLimits& limits, FileRecord* record) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (!m_db) return Status::kFailed;
  if (Status s = ClientOverFiles(file.client, limits); s != Status::kOk) return s;
  int64_t content = 0;
  bool fresh = false;
  if (Status s = FillContent(file.size, file.keys, lock, &content, &fresh); s != Status::kOk) return s;
  const Status status = InTransaction([&] {
    if (Status s = ClientOverFiles(file.client, limits); s != Status::kOk) return s;
    if (fresh)
      if (Status s = CompleteContent(content); s != Status::kOk) return s;
    return InsertFile(file, content, record);
  });
  // Only content this call created is dropped. Found content has other referrers.
  if (status != Status::kOk && fresh) DropContent(content);
  return status;
}

Status SqliteMetadata::FindFile(const std::string& linkId, FileRecord* record) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_db) return Status::kFailed;
  Statement st(m_db, std::string(kFileColumns) + " WHERE f.linkid = ?");
  if (!st) return Status::kFailed;
  st.Bind(1, linkId);
  const int rc = st.Step();
  if (rc == SQLITE_DONE) return Status::kNotFound;
  if (rc != SQLITE_ROW) return StatusOf(rc);
  *record = ReadFileRow(st);
  return Status::kOk;
}

// Returns keys with idx in [first, first + count), in idx order; first = 10 and count = 5 read idx
// 10 to 14. A range past the end gives fewer keys, or none, with kOk.
Status SqliteMetadata::FileKeys(const std::string& linkId, int64_t first, int64_t count,
                                std::vector<std::string>* keys) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_db) return Status::kFailed;
  Statement file(m_db, "SELECT content_id FROM files WHERE linkid = ?");
  if (!file) return Status::kFailed;
  file.Bind(1, linkId);
  const int rc = file.Step();
  if (rc == SQLITE_DONE) return Status::kNotFound;
  if (rc != SQLITE_ROW) return StatusOf(rc);
  Statement st(m_db, "SELECT key FROM content_keys WHERE content = ? AND idx >= ? AND idx < ? ORDER BY idx");
  if (!st) return Status::kFailed;
  st.Bind(1, file.Int(0));
  st.Bind(2, first);
  st.Bind(3, first + count);
  keys->clear();
  int step;
  while ((step = st.Step()) == SQLITE_ROW) keys->push_back(st.Text(0));
  return step == SQLITE_DONE ? Status::kOk : StatusOf(step);
}

Status SqliteMetadata::ListFiles(int64_t limit, int64_t offset, std::vector<FileRecord>* files) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_db) return Status::kFailed;
  Statement st(m_db, std::string(kFileColumns) + " ORDER BY f.id DESC LIMIT ? OFFSET ?");
  if (!st) return Status::kFailed;
  st.Bind(1, limit);
  st.Bind(2, offset);
  files->clear();
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) files->push_back(ReadFileRow(st));
  return rc == SQLITE_DONE ? Status::kOk : StatusOf(rc);
}

Status SqliteMetadata::FileCount(int64_t* count) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_db) return Status::kFailed;
  Statement st(m_db, "SELECT COUNT(*) FROM files");
  if (!st || st.Step() != SQLITE_ROW) return Status::kFailed;
  *count = st.Int(0);
  return Status::kOk;
}

Status SqliteMetadata::DeleteFileRow(const std::string& linkId) {
  if (!m_db) return Status::kFailed;
  Statement st(m_db, "DELETE FROM files WHERE linkid = ?");
  if (!st) return Status::kFailed;
  st.Bind(1, linkId);
  if (Status s = StatusOf(st.Step()); s != Status::kOk) return s;
  return sqlite3_changes(m_db) > 0 ? Status::kOk : Status::kNotFound;
}

// On kFull it reports the full disk to the reserve and retries the delete once if Release returns
// true. Otherwise kFull is returned.
Status SqliteMetadata::DeleteFile(const std::string& linkId) {
  std::lock_guard<std::mutex> lock(m_lock);
  Status status = DeleteFileRow(linkId);
  // A delete that finds the disk full gives up the reserve and tries again.
  if (status == Status::kFull) {
    m_reserve->NoteFull("deleting a file");
    if (m_reserve->Release("deleting a file")) status = DeleteFileRow(linkId);
  }
  return status;
}

}  // namespace chunkup::service::store
