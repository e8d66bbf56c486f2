// What a collection asks of the database, in short statements: forgetting
// stale uploads and pages, dropping contents nothing refers to (their key
// rows a step at a time), and telling which chunk keys are referred to.
#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_set>

#include "service/store/postgres/pg_metadata.h"

namespace chunkup::service::store {

namespace {

constexpr int64_t kCommittedGraceMs = 60000;
// Rows per statement, so that no statement runs long.
constexpr int64_t kUploadsPerStep = 1000;
constexpr int64_t kContentsPerStep = 500;
constexpr int64_t kKeyRowsPerStep = 5000;
// What one ForgetStale spends on key rows; the rest waits for the next one.
constexpr std::chrono::seconds kSweepTime{2};
// Bounds the loops of one call (a store that keeps finding work).
constexpr int kMaxSteps = 1000;

// Runs step until one does fewer than `batch` rows (*done), or fails.
Status InSteps(int64_t batch, const std::function<Status(int64_t* done)>& step) {
  for (int n = 0; n < kMaxSteps; ++n) {
    int64_t done = 0;
    if (Status s = step(&done); s != Status::kOk) return s;
    if (done < batch) break;
  }
  return Status::kOk;
}

}  // namespace

Status PgMetadata::ForgetStale(int64_t uploadTtlMs, Forgotten* forgotten) {
  const int64_t now = PgNowMs();
  // A committed upload goes once quiet for a short while (a twin upload of
  // the same file may still be sending); any other once quiet for the whole
  // time to live; none while a PUT on any instance holds it. Rows some
  // other collection is deleting are skipped rather than waited for.
  Status s = InSteps(kUploadsPerStep, [&](int64_t* removed) {
    return Run(*m_pool, "forgetting stale uploads", [&](PgConnection& conn) {
      PgResult gone = conn.Exec(
          "DELETE FROM uploads WHERE id IN (SELECT u.id FROM uploads u WHERE"
          " (u.touched_ms < $1 OR (u.committed_ms IS NOT NULL AND GREATEST(u.committed_ms, u.touched_ms) < $2))"
          " AND NOT EXISTS (SELECT 1 FROM upload_holds h WHERE h.upload = u.id AND h.until_ms > $3)"
          " LIMIT $4 FOR UPDATE SKIP LOCKED)",
          PgParams().Add(now - uploadTtlMs).Add(now - std::min(uploadTtlMs, kCommittedGraceMs)).Add(now)
              .Add(kUploadsPerStep));
      if (Status st = StatusOf(gone, conn, "forgetting stale uploads"); st != Status::kOk) return st;
      *removed = gone.Affected();
      forgotten->uploads += *removed;
      return Status::kOk;
    });
  });
  if (s != Status::kOk) return s;
  // Holds left by instances that stopped without letting go.
  s = Run(*m_pool, "forgetting expired holds", [&](PgConnection& conn) {
    return StatusOf(conn.Exec("DELETE FROM upload_holds WHERE until_ms < $1", PgParams().Add(now)), conn,
                    "forgetting expired holds");
  });
  if (s != Status::kOk) return s;
  // Pages whose last report is older than the time to live (at most
  // MetadataStore::kMaxReports rows).
  s = Run(*m_pool, "forgetting stale pages", [&](PgConnection& conn) {
    PgResult gone = conn.Exec("DELETE FROM reports WHERE page IN"
                              " (SELECT page FROM reports GROUP BY page HAVING MAX(received_ms) < $1)",
                              PgParams().Add(now - uploadTtlMs));
    if (Status st = StatusOf(gone, conn, "forgetting stale pages"); st != Status::kOk) return st;
    forgotten->reports += gone.Affected();
    return Status::kOk;
  });
  if (s != Status::kOk) return s;
  if (s = DropUnreferencedContents(); s != Status::kOk) return s;
  // Key rows of dropped contents refer to nothing any more (Referenced
  // judges by files and uploads); they go as time allows.
  const auto until = std::chrono::steady_clock::now() + kSweepTime;
  bool more = true;
  for (int step = 0; more && step < kMaxSteps && std::chrono::steady_clock::now() < until; ++step)
    if (DropDeadKeys(&more) != Status::kOk) break;
  return Status::kOk;
}

Status PgMetadata::DropUnreferencedContents() {
  return InSteps(kContentsPerStep, [&](int64_t* dropped) {
    // A prepare on another instance that records a reference to one of these
    // meanwhile makes the delete fail (foreign key): it runs again and
    // leaves that content alone.
    return InTransaction(*m_pool, "dropping unreferenced contents", [&](PgConnection& conn) {
      PgResult gone = conn.Exec(
          "WITH dead AS (DELETE FROM contents WHERE id IN (SELECT c.id FROM contents c"
          " WHERE NOT EXISTS (SELECT 1 FROM files f WHERE f.content_id = c.id)"
          " AND NOT EXISTS (SELECT 1 FROM uploads u WHERE u.content_id = c.id)"
          " LIMIT $1 FOR UPDATE SKIP LOCKED) RETURNING id)"
          " INSERT INTO dead_contents(id) SELECT id FROM dead ON CONFLICT DO NOTHING",
          PgParams().Add(kContentsPerStep));
      if (Status st = StatusOf(gone, conn, "dropping unreferenced contents"); st != Status::kOk) return st;
      *dropped = gone.Affected();
      return Status::kOk;
    });
  });
}

Status PgMetadata::DropDeadKeys(bool* more) {
  *more = false;
  return InTransaction(*m_pool, "dropping key rows", [&](PgConnection& conn) {
    PgResult dead = conn.Exec("SELECT id FROM dead_contents ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED");
    if (Status s = StatusOf(dead, conn, "finding dropped contents"); s != Status::kOk) return s;
    if (dead.Rows() == 0) return Status::kOk;
    const int64_t id = dead.Int(0, 0);
    PgResult rows = conn.Exec(
        "DELETE FROM content_keys WHERE content = $1 AND idx IN"
        " (SELECT idx FROM content_keys WHERE content = $1 ORDER BY idx LIMIT $2)",
        PgParams().Add(id).Add(kKeyRowsPerStep));
    if (Status s = StatusOf(rows, conn, "dropping key rows"); s != Status::kOk) return s;
    *more = true;
    if (rows.Affected() == kKeyRowsPerStep) return Status::kOk;
    return StatusOf(conn.Exec("DELETE FROM dead_contents WHERE id = $1", PgParams().Add(id)), conn,
                    "dropping a content");
  });
}

Status PgMetadata::Referenced(const std::vector<std::string>& keys, std::vector<bool>* referenced) {
  return Run(*m_pool, "finding referenced keys", [&](PgConnection& conn) {
    // Judged by the files and uploads themselves, not by whether the key rows
    // of contents they left are gone yet.
    PgResult rows = conn.Exec(
        "SELECT DISTINCT k.key FROM content_keys k WHERE k.key = ANY($1::text[]) AND"
        " (EXISTS (SELECT 1 FROM files f WHERE f.content_id = k.content)"
        " OR EXISTS (SELECT 1 FROM uploads u WHERE u.content_id = k.content))",
        PgParams().AddArray(keys));
    if (Status s = StatusOf(rows, conn, "finding referenced keys"); s != Status::kOk) return s;
    std::unordered_set<std::string> found;
    for (int i = 0; i < rows.Rows(); ++i) found.insert(rows.Text(i, 0));
    referenced->assign(keys.size(), false);
    for (size_t i = 0; i < keys.size(); ++i) (*referenced)[i] = found.count(keys[i]) > 0;
    return Status::kOk;
  });
}

}  // namespace chunkup::service::store
