// Opening the embedded database and bringing older ones up to date in place.
#include <cerrno>

#include "service/store/embedded/sqlite_metadata.h"
#include "service/store/embedded/sqlite_statement.h"

namespace chunkup::service::store {

// Comma-joins keys: {"a","b"} gives "a,b", and an empty list gives an empty string.
std::string JoinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

// Splits on commas: "a,b" gives {"a","b"}, and "a,,b" keeps an empty middle key. A trailing comma
// adds nothing, so "a," gives {"a"}, and an empty text gives an empty list.
std::vector<std::string> SplitKeys(const std::string& text) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    keys.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return keys;
}

// The sweeper is told to stop and joined before m_lock is taken and the database closed, so it
// never runs on a closed connection. Cached statements go before sqlite3_close.
SqliteMetadata::~SqliteMetadata() {
  {
    std::lock_guard<std::mutex> sweep(m_sweepLock);
    m_closing = true;
  }
  m_sweepCv.notify_all();
  if (m_sweeper.joinable()) m_sweeper.join();
  std::lock_guard<std::mutex> lock(m_lock);
  m_statements.reset();
  if (m_db) sqlite3_close(m_db);
  m_db = nullptr;
}

// True only when every statement in sql ran. Callers read the error text afterwards with
// sqlite3_errmsg.
bool SqliteMetadata::Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Extended result codes keep the primary code in the low byte, so masking with 0xff lets any I/O
// error variant match SQLITE_IOERR. The OS errno then picks out space and quota failures as kFull.
Status SqliteMetadata::StatusOf(int rc) {
  if (rc == SQLITE_DONE || rc == SQLITE_ROW || rc == SQLITE_OK) return Status::kOk;
  // SQLite says SQLITE_FULL for a full disk, and an I/O error for some
  // writes (of the shared-memory index, say) that fail for the same reason.
  const int primary = rc & 0xff;
  const int error = m_db ? sqlite3_system_errno(m_db) : 0;
  if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && (error == ENOSPC || error == EDQUOT))) return Status::kFull;
  return Status::kFailed;
}

// BEGIN IMMEDIATE takes the write lock at once, waiting up to the busy timeout. Only a kOk body is
// committed. A failed body or a failed commit is rolled back, and its status is returned.
Status SqliteMetadata::InTransaction(const std::function<Status()>& body) {
  if (!m_db) return Status::kFailed;
  const int begun = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (begun != SQLITE_OK) return StatusOf(begun);
  Status status = body();
  if (status == Status::kOk) {
    const int rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return Status::kOk;
    status = StatusOf(rc);
  }
  Exec("ROLLBACK");
  return status;
}

// Switches synchronous to NORMAL for one transaction and then back to FULL. If restoring FULL
// fails, the result is kFailed even when the step committed.
Status SqliteMetadata::InStep(const std::function<Status()>& body) {
  if (!m_db || !Exec("PRAGMA synchronous=NORMAL;")) return Status::kFailed;
  const Status status = InTransaction(body);
  return Exec("PRAGMA synchronous=FULL;") ? status : Status::kFailed;
}

// Holds m_lock throughout. It uses a unique_lock because Migrate's FillContent lets it go between
// steps. Missing tables are created, incomplete contents are queued as dead, and older layouts are
// migrated, in that order, before the sweeper starts.
bool SqliteMetadata::Open(const std::string& dataDir, std::shared_ptr<DiskReserve> reserve, std::string* error) {
  std::unique_lock<std::mutex> lock(m_lock);
  m_reserve = std::move(reserve);
  const std::string dbPath = dataDir + "/service.sqlite3";
  if (sqlite3_open_v2(dbPath.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = "cannot open " + dbPath + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
    return false;
  }
  // While another connection holds the database, statements wait up to 5000 ms before failing as
  // busy.
  sqlite3_busy_timeout(m_db, 5000);
  m_statements = std::make_unique<StatementCache>(m_db);
  // files.keys and uploads.keys held whole key lists before contents had
  // tables of their own; they stay (empty) so older tables need no rebuild.
  // A larger page cache than SQLite's 2 MiB: key rows go in (and are dropped)
  // in key order, which is random. 16 MiB: memory stays bounded too.
  bool ok = Exec("PRAGMA journal_mode=WAL;") && Exec("PRAGMA synchronous=FULL;") &&
            Exec("PRAGMA cache_size=-16384;") &&
            Exec("CREATE TABLE IF NOT EXISTS files("
                 " id INTEGER PRIMARY KEY, linkid TEXT UNIQUE NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL,"
                 " keys TEXT NOT NULL, content TEXT NOT NULL, edit_time TEXT NOT NULL, mime_type TEXT NOT NULL,"
                 " created_ms INTEGER NOT NULL);") &&
            Exec("CREATE TABLE IF NOT EXISTS uploads("
                 " id TEXT PRIMARY KEY, path TEXT NOT NULL, size INTEGER NOT NULL, keys TEXT NOT NULL,"
                 " created_ms INTEGER NOT NULL, touched_ms INTEGER, committed_ms INTEGER);") &&
            Exec("CREATE TABLE IF NOT EXISTS reports("
                 " id INTEGER PRIMARY KEY, uuid TEXT NOT NULL, received_ms INTEGER NOT NULL, query TEXT NOT NULL,"
                 " filesize TEXT NOT NULL, uploaded TEXT NOT NULL, speed TEXT NOT NULL, name TEXT NOT NULL, url TEXT);") &&
            Exec("CREATE INDEX IF NOT EXISTS reports_by_uuid ON reports(uuid, id);") &&
            Exec("CREATE TABLE IF NOT EXISTS contents("
                 " id INTEGER PRIMARY KEY, size INTEGER NOT NULL, digest TEXT NOT NULL, chunks INTEGER NOT NULL,"
                 " complete INTEGER NOT NULL DEFAULT 1);") &&
            Exec("CREATE INDEX IF NOT EXISTS contents_by_digest ON contents(size, digest);") &&
            Exec("CREATE TABLE IF NOT EXISTS content_keys("
                 " content INTEGER NOT NULL, idx INTEGER NOT NULL, key TEXT NOT NULL,"
                 " PRIMARY KEY(content, idx)) WITHOUT ROWID;") &&
            Exec("CREATE INDEX IF NOT EXISTS content_keys_by_key ON content_keys(key, content);") &&
            // Contents nothing refers to any more, whose key rows go a step at a time.
            Exec("CREATE TABLE IF NOT EXISTS dead_contents(id INTEGER PRIMARY KEY);");
  // Contents left half stored when the service last stopped belong to nobody.
  ok = ok && Exec("INSERT OR IGNORE INTO dead_contents(id) SELECT id FROM contents WHERE complete = 0;") &&
       Exec("DELETE FROM contents WHERE complete = 0;");
  if (ok) ok = Migrate(lock, error);
  else *error = std::string("cannot set up the database: ") + sqlite3_errmsg(m_db);
  // The sweeper starts only on success and is woken at once. That way, dead_contents rows from an
  // earlier run, including the incomplete contents just moved there, get swept.
  if (ok) {
    m_sweeper = std::thread([this] { Sweep(); });
    WakeSweeper();  // what an earlier run left
  }
  return ok;
}

bool SqliteMetadata::Migrate(std::unique_lock<std::mutex>& lock, std::string* error) {
  auto columnsOf = [&](const char* table) {
    std::vector<std::string> names;
    Statement columns(*m_statements, std::string("PRAGMA table_info(") + table + ")");
    while (columns && columns.Step() == SQLITE_ROW) names.push_back(columns.Text(1));
    return names;
  };
  auto has = [](const std::vector<std::string>& names, const char* name) {
    for (const auto& n : names)
      if (n == name) return true;
    return false;
  };
  const auto uploads = columnsOf("uploads"), files = columnsOf("files");
  bool ok = true;
  // Databases from before uploads were touched and committed get the columns.
  if (!has(uploads, "touched_ms")) ok = Exec("ALTER TABLE uploads ADD COLUMN touched_ms INTEGER;");
  if (ok && !has(uploads, "committed_ms")) ok = Exec("ALTER TABLE uploads ADD COLUMN committed_ms INTEGER;");
  // Uploads recorded before clients were bounded belong to nobody.
  if (ok && !has(uploads, "client"))
    ok = Exec("ALTER TABLE uploads ADD COLUMN client TEXT;") && Exec("ALTER TABLE uploads ADD COLUMN key_count INTEGER;");
  if (ok && !has(uploads, "content_id")) ok = Exec("ALTER TABLE uploads ADD COLUMN content_id INTEGER;");
  if (ok && !has(files, "content_id")) ok = Exec("ALTER TABLE files ADD COLUMN content_id INTEGER;");
  if (ok && !has(files, "client")) ok = Exec("ALTER TABLE files ADD COLUMN client TEXT;");
  ok = ok && Exec("CREATE INDEX IF NOT EXISTS uploads_by_client ON uploads(client, committed_ms, key_count);") &&
       Exec("CREATE INDEX IF NOT EXISTS uploads_by_content ON uploads(content_id);") &&
       Exec("CREATE INDEX IF NOT EXISTS files_by_content_id ON files(content_id);") &&
       Exec("CREATE INDEX IF NOT EXISTS files_by_client ON files(client, created_ms);") &&
       Exec("DROP INDEX IF EXISTS files_by_content;");
  // Key lists kept in rows move to the key table, a row per transaction.
  for (const char* table : {"files", "uploads"}) {
    // Each pass takes one row still lacking content_id and stores its split key list as a content.
    // Then, in one transaction, it points the row at that content and empties keys, so the row is
    // not picked again. The loop ends on SQLITE_DONE or on any failure.
    while (ok) {
      const std::string pick = std::string("SELECT id, size, keys FROM ") + table +
                               " WHERE content_id IS NULL LIMIT 1";
      Statement row(*m_statements, pick);
      if (!row) { ok = false; break; }
      const int rc = row.Step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) { ok = false; break; }
      const std::string id = row.Text(0);
      const int64_t size = row.Int(1);
      const std::vector<std::string> keys = SplitKeys(row.Text(2));
      int64_t content = 0;
      bool fresh = false;
      // FillContent lets lock go between steps, so other callers can run while a long old key list
      // moves.
      ok = FillContent(size, keys, lock, &content, &fresh) == Status::kOk &&
           InTransaction([&] {
             if (fresh)
               if (Status s = CompleteContent(content); s != Status::kOk) return s;
             Statement set(*m_statements, std::string("UPDATE ") + table + " SET content_id = ?, keys = '' WHERE id = ?");
             if (!set) return Status::kFailed;
             set.Bind(1, content);
             set.Bind(2, id);
             return StatusOf(set.Step());
           }) == Status::kOk;
    }
  }
  if (!ok) *error = std::string("cannot bring the database up to date: ") + sqlite3_errmsg(m_db);
  return ok;
}

}  // namespace chunkup::service::store
