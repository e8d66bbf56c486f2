// What a collection asks of the database, cut into short steps: forgetting
// stale uploads and pages, dropping the key rows nothing refers to, and
// telling which chunk keys are still referred to.
#include <algorithm>
#include <chrono>

#include "service/store/embedded/sqlite_metadata.h"
#include "service/store/embedded/sqlite_statement.h"

namespace chunkup::service::store {

namespace {
constexpr int64_t kCommittedGraceMs = 60000;
}  // namespace

// Activity not yet written counts too; an upload whose activity cannot be
// written must not be judged by its older time.
Status SqliteMetadata::WriteTouches() {
  // An upload receiving a chunk now is active now.
  for (const auto& [id, count] : m_putsInFlight) m_touched[id].activity = NowMs();
  for (auto& [id, t] : m_touched) {
    if (t.activity <= t.written) continue;
    Statement st(*m_statements, "UPDATE uploads SET touched_ms = ? WHERE id = ?");
    if (!st) return Status::kFailed;
    st.Bind(1, t.activity);
    st.Bind(2, id);
    if (Status s = StatusOf(st.Step()); s != Status::kOk) return s;
    t.written = t.activity;
  }
  return Status::kOk;
}

Status SqliteMetadata::ForgetStaleRows(int64_t uploadTtlMs, Forgotten* forgotten) {
  if (!m_db) return Status::kFailed;
  if (Status s = WriteTouches(); s != Status::kOk) return s;
  const int64_t now = NowMs();
  // A committed upload goes once it has been quiet for a short while (a
  // twin upload of the same file may still be sending); any other once it
  // has been quiet for the whole time to live.
  const char* kStale =
      " FROM uploads WHERE COALESCE(touched_ms, created_ms) < ?1 OR"
      " (committed_ms IS NOT NULL AND MAX(committed_ms, COALESCE(touched_ms, created_ms)) < ?2)";
  std::vector<std::string> stale;
  {
    Statement select(*m_statements, std::string("SELECT id") + kStale);
    if (!select) return Status::kFailed;
    select.Bind(1, now - uploadTtlMs);
    select.Bind(2, now - std::min(uploadTtlMs, kCommittedGraceMs));
    while (select.Step() == SQLITE_ROW) stale.push_back(select.Text(0));
  }
  // One that has a PUT in flight stays whatever its times say.
  for (const auto& id : stale) {
    if (m_putsInFlight.count(id)) continue;
    Statement expire(*m_statements, "DELETE FROM uploads WHERE id = ?");
    if (!expire) return Status::kFailed;
    expire.Bind(1, id);
    if (Status s = StatusOf(expire.Step()); s != Status::kOk) return s;
    forgotten->uploads += sqlite3_changes(m_db);
    m_touched.erase(id);
  }
  // Pages whose last report is older than the time to live go too.
  Statement pages(*m_statements,
                  "DELETE FROM reports WHERE uuid IN"
                  " (SELECT uuid FROM reports GROUP BY uuid HAVING MAX(received_ms) < ?)");
  if (!pages) return Status::kFailed;
  pages.Bind(1, now - uploadTtlMs);
  if (Status s = StatusOf(pages.Step()); s != Status::kOk) return s;
  forgotten->reports += sqlite3_changes(m_db);
  // Contents no file or upload refers to are dead at once (no chunk counts as
  // referred to by them); their key rows go in later steps.
  return InTransaction([&] {
    // (A content still being stored is not complete yet: its caller decides.)
    const char* kUnreferenced =
        " FROM contents WHERE complete = 1 AND NOT EXISTS (SELECT 1 FROM files WHERE content_id = contents.id)"
        " AND NOT EXISTS (SELECT 1 FROM uploads WHERE content_id = contents.id)";
    if (!Exec((std::string("INSERT OR IGNORE INTO dead_contents(id) SELECT id") + kUnreferenced).c_str()))
      return StatusOf(sqlite3_errcode(m_db));
    if (!Exec((std::string("DELETE") + kUnreferenced).c_str())) return StatusOf(sqlite3_errcode(m_db));
    return Status::kOk;
  });
}

Status SqliteMetadata::DropDeadKeys(bool* more) {
  *more = false;
  if (!m_db) return Status::kFailed;
  Statement dead(*m_statements, "SELECT id FROM dead_contents LIMIT 1");
  if (!dead) return Status::kFailed;
  const int rc = dead.Step();
  if (rc == SQLITE_DONE) return Status::kOk;
  if (rc != SQLITE_ROW) return StatusOf(rc);
  const int64_t id = dead.Int(0);
  // Rows go in small batches until the step has taken its share of time:
  // what a row costs depends on how much of the key index is in memory.
  const auto until = std::chrono::steady_clock::now() + kStepTime;
  return InStep([&] {
    Statement drop(*m_statements,
                   "DELETE FROM content_keys WHERE content = ?1 AND idx IN"
                   " (SELECT idx FROM content_keys WHERE content = ?1 ORDER BY idx LIMIT ?2)");
    if (!drop) return Status::kFailed;
    do {
      drop.Reset();
      drop.Bind(1, id);
      drop.Bind(2, kKeyRowsPerBatch);
      if (Status s = StatusOf(drop.Step()); s != Status::kOk) return s;
      if (sqlite3_changes(m_db) == 0) {
        Statement done(*m_statements, "DELETE FROM dead_contents WHERE id = ?");
        if (!done) return Status::kFailed;
        done.Bind(1, id);
        *more = true;  // another dead content may follow
        return StatusOf(done.Step());
      }
    } while (std::chrono::steady_clock::now() < until);
    *more = true;
    return Status::kOk;
  });
}


Status SqliteMetadata::ForgetStale(int64_t uploadTtlMs, Forgotten* forgotten) {
  Status status;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    status = ForgetStaleRows(uploadTtlMs, forgotten);
    if (status == Status::kFull) {
      m_reserve->NoteFull("a collection");
      if (m_reserve->Release("collection")) status = ForgetStaleRows(uploadTtlMs, forgotten);
    }
  }
  if (status == Status::kOk) WakeSweeper();
  return status;
}

void SqliteMetadata::WakeSweeper() {
  {
    std::lock_guard<std::mutex> lock(m_sweepLock);
    m_sweepWanted = true;
  }
  m_sweepCv.notify_all();
}

void SqliteMetadata::Sweep() {
  std::unique_lock<std::mutex> sweep(m_sweepLock);
  while (!m_closing) {
    m_sweepCv.wait(sweep, [this] { return m_sweepWanted || m_closing; });
    if (m_closing) break;
    m_sweepWanted = false;
    m_sweeping = true;
    sweep.unlock();
    {
      // The lock is let go between steps: other callers go first.
      std::unique_lock<std::mutex> lock(m_lock);
      bool more = true;
      while (more && !Closing() && DropDeadKeys(&more) == Status::kOk) LetOthersIn(lock);
    }
    sweep.lock();
    m_sweeping = false;
    m_sweepCv.notify_all();
  }
}

bool SqliteMetadata::Closing() {
  std::lock_guard<std::mutex> lock(m_sweepLock);
  return m_closing;
}

void SqliteMetadata::WaitForSweep() {
  std::unique_lock<std::mutex> sweep(m_sweepLock);
  m_sweepCv.wait(sweep, [this] { return (!m_sweepWanted && !m_sweeping) || m_closing; });
}

Status SqliteMetadata::Referenced(const std::vector<std::string>& keys, std::vector<bool>* referenced) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_db) return Status::kFailed;
  // Judged by the files and uploads themselves, not by whether the contents
  // they left have been dropped yet: a full disk that stops that cleanup
  // does not keep chunks alive.
  Statement st(*m_statements,
               "SELECT 1 FROM content_keys k WHERE k.key = ? AND (EXISTS (SELECT 1 FROM files WHERE content_id = k.content)"
               " OR EXISTS (SELECT 1 FROM uploads WHERE content_id = k.content)) LIMIT 1");
  if (!st) return Status::kFailed;
  referenced->assign(keys.size(), false);
  for (size_t i = 0; i < keys.size(); ++i) {
    st.Reset();
    st.Bind(1, keys[i]);
    const int rc = st.Step();
    if (rc == SQLITE_ROW) (*referenced)[i] = true;
    else if (rc != SQLITE_DONE) return StatusOf(rc);
  }
  return Status::kOk;
}

}  // namespace chunkup::service::store
