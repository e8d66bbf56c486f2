// Contents and the files that refer to them.
#include "service/store/postgres/pg_metadata.h"
#include "service/text/chunk_key.h"
#include "service/text/random.h"

namespace chunkup::service::store {

namespace {

// Column order here fixes the indexes that ReadFileRow reads (0 to 6); callers append their own
// WHERE or ORDER BY, and the chunk count comes from the joined content row.
constexpr const char* kFileColumns =
    "SELECT f.linkid, f.path, f.size, c.chunks, f.edit_time, f.mime_type, f.created_ms"
    " FROM files f JOIN contents c ON c.id = f.content_id";

// Reads one row laid out as kFileColumns, deriving the name from the stored path rather than from
// a column.
FileRecord ReadFileRow(const PgResult& rows, int row) {
  FileRecord f;
  f.linkId = rows.Text(row, 0);
  f.path = rows.Text(row, 1);
  f.name = NameOfPath(f.path);
  f.size = rows.Int(row, 2);
  f.chunks = rows.Int(row, 3);
  f.editTime = rows.Text(row, 4);
  f.mimeType = rows.Text(row, 5);
  f.createdMs = rows.Int(row, 6);
  return f;
}

}  // namespace

// Order matters: keys {"a","b"} hash "a,b" while {"b","a"} hash "b,a", so the same chunks in
// another order make another content; size and chunk count are matched beside the digest in
// FindContent.
std::string ContentDigest(const std::vector<std::string>& keys) {
  std::string joined;
  for (const auto& k : keys) {
    if (!joined.empty()) joined += ',';
    joined += k;
  }
  return Sha1Key(joined);
}

Status PgMetadata::FindContent(PgConnection& conn, int64_t size, const std::vector<std::string>& keys, bool create,
                               std::optional<int64_t>* id) {
  const std::string digest = ContentDigest(keys);
  const int64_t chunks = int64_t(keys.size());
  // Twice at most: a content another transaction stored meanwhile is found
  // the second time (each statement sees what was committed before it).
  for (int round = 0; round < 2; ++round) {
    PgResult found = conn.Exec("SELECT id FROM contents WHERE size = $1 AND digest = $2 AND chunks = $3",
                               PgParams().Add(size).Add(digest).Add(chunks));
    if (Status s = StatusOf(found, conn, "finding a content"); s != Status::kOk) return s;
    // A match gives its id at once, whether or not create is set.
    if (found.Rows() > 0) {
      *id = found.Int(0, 0);
      return Status::kOk;
    }
    id->reset();
    // With create false, a miss answers kOk with *id empty; callers test the optional.
    if (!create) return Status::kOk;
    // Another instance storing the same content at once: this waits for its
    // transaction, then finds its row.
    PgResult added = conn.Exec("INSERT INTO contents(size, digest, chunks) VALUES($1, $2, $3)"
                               " ON CONFLICT (size, digest, chunks) DO NOTHING RETURNING id",
                               PgParams().Add(size).Add(digest).Add(chunks));
    if (Status s = StatusOf(added, conn, "storing a content"); s != Status::kOk) return s;
    // No row back means a concurrent transaction inserted the same (size, digest, chunks) first;
    // the next round's SELECT then sees its committed row.
    if (added.Rows() == 0) continue;
    *id = added.Int(0, 0);
    // WITH ORDINALITY numbers from 1, hence t.i - 1: keys {"x","y"} become rows (id, 0, "x") and
    // (id, 1, "y"), the idx range FileKeys reads.
    PgResult rows = conn.Exec("INSERT INTO content_keys(content, idx, key)"
                              " SELECT $1, t.i - 1, t.k FROM unnest($2::text[]) WITH ORDINALITY AS t(k, i)",
                              PgParams().Add(**id).AddArray(keys));
    return StatusOf(rows, conn, "storing a content's keys");
  }
  // Found, then gone again (a collection): the caller's transaction runs again.
  conn.NoteFailure(PgFailure::kRetry);
  return Status::kFailed;
}

Status PgMetadata::ClientOverFiles(PgConnection& conn, const std::string& client, const ClientLimits& limits) {
  // A zero or negative limit means none, and the lock is then not taken either.
  if (limits.filesPerDay <= 0) return Status::kOk;
  // Class 3 with a hash of the client, released at commit, so the count below and the insert that
  // follows stay serialized per client; two clients with equal hashes just wait on each other.
  PgResult locked = conn.Exec("SELECT pg_advisory_xact_lock(3, hashtext($1))", PgParams().Add(client));
  if (Status s = StatusOf(locked, conn, "locking a client"); s != Status::kOk) return s;
  PgResult made = conn.Exec("SELECT COUNT(*) FROM files WHERE client = $1 AND created_ms > $2",
                            PgParams().Add(client).Add(PgNowMs() - 86400000));
  if (Status s = StatusOf(made, conn, "counting a client's files"); s != Status::kOk) return s;
  // With filesPerDay 5 and five files already made, the sixth is refused with kOverLimit.
  return made.Int(0, 0) >= limits.filesPerDay ? Status::kOverLimit : Status::kOk;
}

Status PgMetadata::InsertFile(PgConnection& conn, const NewFile& file, int64_t content, FileRecord* record) {
  // The record is built with a fresh random link id and the current time, and handed to the caller
  // only after the insert succeeds, so *record stays untouched on failure.
  FileRecord f = RecordOf(file, RandomHex(8), PgNowMs());
  PgResult added = conn.Exec(
      "INSERT INTO files(linkid, path, size, content_id, edit_time, mime_type, client, created_ms)"
      " VALUES($1, $2, $3, $4, $5, $6, $7, $8)",
      PgParams().Add(f.linkId).Add(f.path).Add(f.size).Add(content).Add(f.editTime).Add(f.mimeType)
          .Add(file.client).Add(f.createdMs));
  if (Status s = StatusOf(added, conn, "recording a file"); s != Status::kOk) return s;
  *record = std::move(f);
  return Status::kOk;
}

Status PgMetadata::FileForContent(const NewFile& file, const ClientLimits& limits, FileRecord* record) {
  return InTransaction(*m_pool, "recording a file of held content", [&](PgConnection& conn) {
    std::optional<int64_t> content;
    // create is false: held content is looked up, never stored, so unknown content ends in
    // kNotFound.
    if (Status s = FindContent(conn, file.size, file.keys, false, &content); s != Status::kOk) return s;
    if (!content) return Status::kNotFound;
    // Every prepare of held content gets a record of its own (see the
    // embedded store): the first record's edit time and type stand in.
    PgResult first = conn.Exec("SELECT edit_time, mime_type FROM files WHERE content_id = $1 ORDER BY id LIMIT 1",
                               PgParams().Add(*content));
    if (Status s = StatusOf(first, conn, "finding a file of a content"); s != Status::kOk) return s;
    if (first.Rows() == 0) return Status::kNotFound;  // only uploads refer to it
    // The limit is checked only after the content proves usable, within the same transaction as
    // the insert.
    if (Status s = ClientOverFiles(conn, file.client, limits); s != Status::kOk) return s;
    // A copy, so the caller's NewFile keeps its own edit time and type.
    NewFile copy = file;
    copy.editTime = first.Text(0, 0);
    copy.mimeType = first.Text(0, 1);
    return InsertFile(conn, copy, *content, record);
  });
}

Status PgMetadata::AddFile(const NewFile& file, const ClientLimits& limits, FileRecord* record) {
  return InTransaction(*m_pool, "recording a file", [&](PgConnection& conn) {
    // Checked before FindContent, so an over-limit client stores no new content.
    if (Status s = ClientOverFiles(conn, file.client, limits); s != Status::kOk) return s;
    std::optional<int64_t> content;
    if (Status s = FindContent(conn, file.size, file.keys, true, &content); s != Status::kOk) return s;
    // With create true, FindContent answers kOk only with an id set, found or inserted.
    return InsertFile(conn, file, *content, record);
  });
}

Status PgMetadata::FindFile(const std::string& linkId, FileRecord* record) {
  return Run(*m_pool, "finding a file", [&](PgConnection& conn) {
    PgResult found = conn.Exec(std::string(kFileColumns) + " WHERE f.linkid = $1", PgParams().Add(linkId));
    if (Status s = StatusOf(found, conn, "finding a file"); s != Status::kOk) return s;
    if (found.Rows() == 0) return Status::kNotFound;
    *record = ReadFileRow(found, 0);
    return Status::kOk;
  });
}

// The window is idx in [first, first + count): first 4 and count 3 read idx 4, 5 and 6 in order.
Status PgMetadata::FileKeys(const std::string& linkId, int64_t first, int64_t count,
                            std::vector<std::string>* keys) {
  return Run(*m_pool, "reading a file's keys", [&](PgConnection& conn) {
    // One row with a null key for a known file whose window is empty.
    PgResult rows = conn.Exec(
        "SELECT k.key FROM files f LEFT JOIN content_keys k"
        " ON k.content = f.content_id AND k.idx >= $2 AND k.idx < $3 WHERE f.linkid = $1 ORDER BY k.idx",
        PgParams().Add(linkId).Add(first).Add(first + count));
    if (Status s = StatusOf(rows, conn, "reading a file's keys"); s != Status::kOk) return s;
    // Zero rows only when no file has this link id, since the LEFT JOIN keeps the file row
    // otherwise.
    if (rows.Rows() == 0) return Status::kNotFound;
    keys->clear();
    for (int i = 0; i < rows.Rows(); ++i)
      if (!rows.Null(i, 0)) keys->push_back(rows.Text(i, 0));
    return Status::kOk;
  });
}

Status PgMetadata::ListFiles(int64_t limit, int64_t offset, std::vector<FileRecord>* files) {
  return Run(*m_pool, "listing files", [&](PgConnection& conn) {
    // Newest files first by id; offset pages through them, so inserts between calls shift later
    // pages.
    PgResult rows = conn.Exec(std::string(kFileColumns) + " ORDER BY f.id DESC LIMIT $1 OFFSET $2",
                              PgParams().Add(limit).Add(offset));
    if (Status s = StatusOf(rows, conn, "listing files"); s != Status::kOk) return s;
    files->clear();
    for (int i = 0; i < rows.Rows(); ++i) files->push_back(ReadFileRow(rows, i));
    return Status::kOk;
  });
}

Status PgMetadata::FileCount(int64_t* count) {
  return Run(*m_pool, "counting files", [&](PgConnection& conn) {
    PgResult rows = conn.Exec("SELECT COUNT(*) FROM files");
    if (Status s = StatusOf(rows, conn, "counting files"); s != Status::kOk) return s;
    *count = rows.Int(0, 0);
    return Status::kOk;
  });
}

Status PgMetadata::DeleteFile(const std::string& linkId) {
  // In a transaction: a lost connection before COMMIT is run again, one
  // during it answers kFailed rather than a wrong kNotFound.
  return InTransaction(*m_pool, "deleting a file", [&](PgConnection& conn) {
    PgResult gone = conn.Exec("DELETE FROM files WHERE linkid = $1", PgParams().Add(linkId));
    if (Status s = StatusOf(gone, conn, "deleting a file"); s != Status::kOk) return s;
    // No affected row means no file had this link id.
    return gone.Affected() > 0 ? Status::kOk : Status::kNotFound;
  });
}

}  // namespace chunkup::service::store
