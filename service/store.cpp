#include "service/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

namespace chunkup::service {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string JoinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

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

// Files are found again by size and a digest of their key list.
std::string ContentDigest(const std::vector<std::string>& keys) { return Sha1Key(JoinKeys(keys)); }

std::string NameOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ColumnText(sqlite3_stmt* st, int col) {
  const unsigned char* text = sqlite3_column_text(st, col);
  return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(st, col))) : std::string();
}

struct Statement {
  sqlite3_stmt* st = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
  ~Statement() { sqlite3_finalize(st); }
  explicit operator bool() const { return st != nullptr; }
  void Bind(int i, const std::string& text) { sqlite3_bind_text(st, i, text.data(), int(text.size()), SQLITE_TRANSIENT); }
  void Bind(int i, int64_t value) { sqlite3_bind_int64(st, i, value); }
  void BindNull(int i) { sqlite3_bind_null(st, i); }
  int Step() { return sqlite3_step(st); }
};

// The names in dir (without "." and ".."); empty when it cannot be read.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

bool IsHexName(const std::string& name) {
  if (name.size() != 40) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

constexpr int64_t kTouchWriteMs = 60000;
constexpr int64_t kCommittedGraceMs = 60000;
constexpr const char* kFileColumns = "linkid, path, size, keys, edit_time, mime_type, created_ms";
// A listing never reads the key lists (up to 8 MB a record).
constexpr const char* kListedColumns = "linkid, path, size, edit_time, mime_type, created_ms";

void RemoveFilesIn(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    ::unlink((dir + "/" + name).c_str());
  }
  ::closedir(d);
}

}  // namespace

ChunkWriter::~ChunkWriter() { Abort(); }

bool ChunkWriter::Begin(const std::string& tmpDir) {
  m_tmpPath = tmpDir + "/c-" + RandomHex(10);
  m_fd = ::open(m_tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (m_fd < 0) m_error = errno;
  return m_fd >= 0;
}

bool ChunkWriter::Write(const char* data, size_t size) {
  m_sha.Update(data, size);
  m_size += int64_t(size);
  while (size > 0 && !m_ioFailed) {
    ssize_t n = ::write(m_fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      m_error = errno;
      m_ioFailed = true;
      break;
    }
    data += n;
    size -= size_t(n);
  }
  // Start writing what has piled up to the disk now rather than all of it at
  // the fsync: a large body then goes to disk while it is still arriving.
  if (!m_ioFailed && m_size - m_flushed >= kFlushStep) {
    ::sync_file_range(m_fd, m_flushed, m_size - m_flushed, SYNC_FILE_RANGE_WRITE);
    m_flushed = m_size;
  }
  return !m_ioFailed;
}

bool ChunkWriter::Commit(const std::string& finalPath) {
  if (m_fd < 0 || m_ioFailed) return false;
  bool ok = ::fsync(m_fd) == 0;
  if (!ok) m_error = errno;
  if (::close(m_fd) != 0 && ok) {
    ok = false;
    m_error = errno;
  }
  m_fd = -1;
  if (ok && ::rename(m_tmpPath.c_str(), finalPath.c_str()) != 0) {
    ok = false;
    m_error = errno;
  }
  if (!ok) {
    ::unlink(m_tmpPath.c_str());
    m_tmpPath.clear();
    return false;
  }
  m_tmpPath.clear();
  return FsyncDirectory(finalPath.substr(0, finalPath.rfind('/')));
}

void ChunkWriter::Abort() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  if (!m_tmpPath.empty()) ::unlink(m_tmpPath.c_str());
  m_tmpPath.clear();
}

Store::~Store() { Close(); }

void Store::Close() {
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (m_db) sqlite3_close(m_db);
  m_db = nullptr;
  if (m_lockFd >= 0) ::close(m_lockFd);
  m_lockFd = -1;
}

bool Store::Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool Store::Open(const std::string& dataDir, std::string* error) {
  m_dataDir = dataDir;
  while (m_dataDir.size() > 1 && m_dataDir.back() == '/') m_dataDir.pop_back();
  m_chunkDir = m_dataDir + "/chunks";
  m_tmpDir = m_dataDir + "/tmp";
  if (!MakeDirs(m_chunkDir) || !MakeDirs(m_tmpDir)) {
    *error = "cannot create the data directory " + m_dataDir;
    return false;
  }
  // Two services on one data dir would delete each other's bodies in progress
  // and collect chunks the other one has just promised: the second one stops.
  m_lockFd = ::open((m_dataDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (m_lockFd < 0) {
    *error = "cannot create " + m_dataDir + "/lock: " + std::strerror(errno);
    return false;
  }
  if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? "the data directory " + m_dataDir + " is in use by another chunkup-service"
                                  : "cannot lock " + m_dataDir + "/lock: " + std::strerror(errno);
    ::close(m_lockFd);
    m_lockFd = -1;
    return false;
  }
  if (!MigrateChunkNames(error)) return false;
  // Bodies that were being received when the service last stopped are never
  // complete chunks: they go.
  RemoveFilesIn(m_tmpDir);
  std::string dbPath = m_dataDir + "/service.sqlite3";
  if (sqlite3_open_v2(dbPath.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = "cannot open " + dbPath + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(m_db, 5000);
  bool ok = Exec("PRAGMA journal_mode=WAL;") && Exec("PRAGMA synchronous=FULL;") &&
            Exec("CREATE TABLE IF NOT EXISTS files("
                 " id INTEGER PRIMARY KEY, linkid TEXT UNIQUE NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL,"
                 " keys TEXT NOT NULL, content TEXT NOT NULL, edit_time TEXT NOT NULL, mime_type TEXT NOT NULL,"
                 " created_ms INTEGER NOT NULL);") &&
            Exec("CREATE INDEX IF NOT EXISTS files_by_content ON files(size, content);") &&
            Exec("CREATE TABLE IF NOT EXISTS uploads("
                 " id TEXT PRIMARY KEY, path TEXT NOT NULL, size INTEGER NOT NULL, keys TEXT NOT NULL,"
                 " created_ms INTEGER NOT NULL, touched_ms INTEGER, committed_ms INTEGER);") &&
            Exec("CREATE TABLE IF NOT EXISTS reports("
                 " id INTEGER PRIMARY KEY, uuid TEXT NOT NULL, received_ms INTEGER NOT NULL, query TEXT NOT NULL,"
                 " filesize TEXT NOT NULL, uploaded TEXT NOT NULL, speed TEXT NOT NULL, name TEXT NOT NULL, url TEXT);") &&
            Exec("CREATE INDEX IF NOT EXISTS reports_by_uuid ON reports(uuid, id);");
  if (ok) {
    // Databases from before uploads were touched and committed get the columns.
    bool hasTouched = false, hasCommitted = false, hasClient = false;
    {
      Statement columns(m_db, "PRAGMA table_info(uploads)");
      while (columns && columns.Step() == SQLITE_ROW) {
        const std::string name = ColumnText(columns.st, 1);
        hasTouched = hasTouched || name == "touched_ms";
        hasCommitted = hasCommitted || name == "committed_ms";
        hasClient = hasClient || name == "client";
      }
    }
    if (!hasTouched) ok = Exec("ALTER TABLE uploads ADD COLUMN touched_ms INTEGER;");
    if (ok && !hasCommitted) ok = Exec("ALTER TABLE uploads ADD COLUMN committed_ms INTEGER;");
    // Uploads recorded before clients were bounded belong to nobody.
    if (ok && !hasClient)
      ok = Exec("ALTER TABLE uploads ADD COLUMN client TEXT;") && Exec("ALTER TABLE uploads ADD COLUMN key_count INTEGER;");
    // Covers the sum of a client's keys in progress: the rows themselves,
    // with their key lists, are never read for it.
    if (ok) ok = Exec("CREATE INDEX IF NOT EXISTS uploads_by_client ON uploads(client, committed_ms, key_count);");
  }
  if (!ok) {
    *error = std::string("cannot set up the database: ") + sqlite3_errmsg(m_db);
    return false;
  }
  m_reserve.Open(m_dataDir);
  return true;
}

Store::Written Store::WrittenOf(int rc) {
  if (rc == SQLITE_DONE || rc == SQLITE_ROW || rc == SQLITE_OK) return Written::kDone;
  // SQLite says SQLITE_FULL for a full disk, and an I/O error for some
  // writes (of the shared-memory index, say) that fail for the same reason.
  const int primary = rc & 0xff;
  if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && m_db && IsDiskFullErrno(sqlite3_system_errno(m_db))))
    return Written::kFull;
  return Written::kFailed;
}

void Store::NoteDiskFull(const std::string& what) {
  const int64_t now = NowMs();
  int64_t last = m_diskFullLoggedMs.load();
  if (last != 0 && now - last < 60000) return;
  if (!m_diskFullLoggedMs.compare_exchange_strong(last, now)) return;
  LogEvent("the disk is full (" + m_dataDir + "): " + what + " failed");
}

// Chunk files were once named by their key, which may start with '-' (and so
// may its two-character folder). They are renamed to the digest's hex digits.
bool Store::MigrateChunkNames(std::string* error) {
  std::vector<std::pair<std::string, std::string>> moves;  // from, key
  for (const auto& folder : NamesIn(m_chunkDir)) {
    const std::string dir = m_chunkDir + "/" + folder;
    for (const auto& name : NamesIn(dir))
      if (IsValidKey(name)) moves.emplace_back(dir + "/" + name, name);
  }
  std::unordered_set<std::string> dirs;
  for (const auto& [from, key] : moves) {
    const std::string to = ChunkPath(key);
    if (!PrepareChunkDir(key) || ::rename(from.c_str(), to.c_str()) != 0) {
      *error = "cannot rename the chunk file " + from + " to " + to + ": " + std::strerror(errno);
      return false;
    }
    dirs.insert(from.substr(0, from.rfind('/')));
    dirs.insert(to.substr(0, to.rfind('/')));
  }
  for (const auto& dir : dirs) FsyncDirectory(dir);
  for (const auto& dir : dirs) ::rmdir(dir.c_str());  // only the emptied old folders go
  if (!moves.empty()) FsyncDirectory(m_chunkDir);
  return true;
}

std::string Store::ChunkPath(const std::string& key) const {
  const std::string hex = KeyToHex(key);
  return m_chunkDir + "/" + hex.substr(0, 2) + "/" + hex;
}

int64_t Store::ChunkSize(const std::string& key) const {
  struct stat st {};
  if (::stat(ChunkPath(key).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

bool Store::PrepareChunkDir(const std::string& key) const { return MakeDirs(m_chunkDir + "/" + KeyToHex(key).substr(0, 2)); }

Store::UploadResult Store::CreateUpload(const std::string& path, int64_t size, const std::vector<std::string>& keys,
                                       const std::string& client, int64_t maxClientKeys) {
  const std::string id = RandomHex(12);
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return {UploadResult::kFailed};
  // Counted and recorded under one lock: parallel prepares of one client
  // cannot all slip under the limit.
  {
    Statement held(m_db, "SELECT COALESCE(SUM(key_count), 0) FROM uploads WHERE client = ? AND committed_ms IS NULL");
    if (!held) return {UploadResult::kFailed};
    held.Bind(1, client);
    if (held.Step() != SQLITE_ROW) return {UploadResult::kFailed};
    const int64_t clientKeys = sqlite3_column_int64(held.st, 0);
    if (clientKeys + int64_t(keys.size()) > maxClientKeys) return {UploadResult::kOverLimit, "", clientKeys};
  }
  Statement st(m_db,
               "INSERT INTO uploads(id, path, size, keys, created_ms, touched_ms, client, key_count)"
               " VALUES(?,?,?,?,?,?,?,?)");
  if (!st) return {UploadResult::kFailed};
  const int64_t now = NowMs();
  st.Bind(1, id);
  st.Bind(2, path);
  st.Bind(3, size);
  st.Bind(4, JoinKeys(keys));
  st.Bind(5, now);
  st.Bind(6, now);
  st.Bind(7, client);
  st.Bind(8, int64_t(keys.size()));
  switch (WrittenOf(st.Step())) {
    case Written::kDone: break;
    case Written::kFull: return {UploadResult::kFull};
    case Written::kFailed: return {UploadResult::kFailed};
  }
  m_touched[id] = {now, now};
  return {UploadResult::kRecorded, id};
}

std::optional<Store::UploadChunk> Store::FindUploadChunk(const std::string& id, int64_t index) {
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db || index < 0) return std::nullopt;
  // Keys are stored as 28-character texts joined by commas: the one at an
  // index is cut out in SQL, so no key list is ever split into memory.
  Statement st(m_db, "SELECT size, (length(keys) + 1) / 29, substr(keys, ?1 * 29 + 1, 28) FROM uploads WHERE id = ?2");
  if (!st) return std::nullopt;
  st.Bind(1, index);
  st.Bind(2, id);
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  UploadChunk chunk;
  chunk.fileSize = sqlite3_column_int64(st.st, 0);
  chunk.chunks = sqlite3_column_int64(st.st, 1);
  if (index < chunk.chunks) chunk.key = ColumnText(st.st, 2);
  return chunk;
}

void Store::TouchUpload(const std::string& id) {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return;
  if (m_touched.size() > 100000) m_touched.clear();  // only the write rate depends on it
  Touch& t = m_touched[id];
  t.activity = now;
  if (now - t.written < kTouchWriteMs) return;
  Statement st(m_db, "UPDATE uploads SET touched_ms = ? WHERE id = ?");
  if (!st) return;
  st.Bind(1, now);
  st.Bind(2, id);
  if (st.Step() == SQLITE_DONE) t.written = now;
}

void Store::BeginPut(const std::string& id) {
  std::lock_guard<std::mutex> lock(m_dbLock);
  ++m_putsInFlight[id];
}

void Store::EndPut(const std::string& id) {
  std::lock_guard<std::mutex> lock(m_dbLock);
  auto it = m_putsInFlight.find(id);
  if (it != m_putsInFlight.end() && --it->second <= 0) m_putsInFlight.erase(it);
}

void Store::MarkCommitted(const std::string& path, int64_t size, const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return;
  Statement st(m_db, "UPDATE uploads SET committed_ms = ? WHERE path = ? AND size = ? AND keys = ? AND committed_ms IS NULL");
  if (!st) return;
  st.Bind(1, NowMs());
  st.Bind(2, path);
  st.Bind(3, size);
  st.Bind(4, JoinKeys(keys));
  st.Step();
}

// A row of kFileColumns (withKeys) or of kListedColumns (the same without keys).
static FileRecord ReadFileRow(sqlite3_stmt* st, bool withKeys = true) {
  FileRecord f;
  int column = 0;
  f.linkId = ColumnText(st, column++);
  f.path = ColumnText(st, column++);
  f.name = NameOf(f.path);
  f.size = sqlite3_column_int64(st, column++);
  if (withKeys) f.keys = SplitKeys(ColumnText(st, column++));
  f.editTime = ColumnText(st, column++);
  f.mimeType = ColumnText(st, column++);
  f.createdMs = sqlite3_column_int64(st, column++);
  return f;
}

// Inserts a file record; m_dbLock held.
Store::FileResult Store::InsertFile(const std::string& path, int64_t size, const std::vector<std::string>& keys,
                                    const std::string& editTime, const std::string& mimeType) {
  FileRecord f;
  f.linkId = RandomHex(8);
  f.path = path;
  f.name = NameOf(path);
  f.size = size;
  f.keys = keys;
  f.editTime = editTime;
  f.mimeType = mimeType;
  f.createdMs = NowMs();
  Statement st(m_db,
               "INSERT INTO files(linkid, path, size, keys, content, edit_time, mime_type, created_ms)"
               " VALUES(?,?,?,?,?,?,?,?)");
  if (!st) return {FileResult::kFailed};
  st.Bind(1, f.linkId);
  st.Bind(2, path);
  st.Bind(3, size);
  st.Bind(4, JoinKeys(keys));
  st.Bind(5, ContentDigest(keys));
  st.Bind(6, editTime);
  st.Bind(7, mimeType);
  st.Bind(8, f.createdMs);
  switch (WrittenOf(st.Step())) {
    case Written::kDone: return {FileResult::kRecorded, std::move(f)};
    case Written::kFull: return {FileResult::kFull};
    case Written::kFailed: break;
  }
  return {FileResult::kFailed};
}

// Whether a file record holds this content and how many do, with the first
// one's edit time and MIME type; the key lists are compared in SQL, never
// loaded. m_dbLock held.
struct HeldContent {
  int64_t records = 0;
  std::string editTime, mimeType;
};
static std::optional<HeldContent> ContentHeld(sqlite3* db, int64_t size, const std::vector<std::string>& keys) {
  HeldContent held;
  Statement first(db, "SELECT edit_time, mime_type FROM files WHERE size = ? AND content = ? AND keys = ? ORDER BY id LIMIT 1");
  if (!first) return std::nullopt;
  first.Bind(1, size);
  first.Bind(2, ContentDigest(keys));
  first.Bind(3, JoinKeys(keys));
  const int rc = first.Step();
  if (rc == SQLITE_DONE) return held;
  if (rc != SQLITE_ROW) return std::nullopt;
  held.editTime = ColumnText(first.st, 0);
  held.mimeType = ColumnText(first.st, 1);
  Statement count(db, "SELECT COUNT(*) FROM files WHERE size = ? AND content = ?");
  if (!count) return std::nullopt;
  count.Bind(1, size);
  count.Bind(2, ContentDigest(keys));
  if (count.Step() != SQLITE_ROW) return std::nullopt;
  held.records = sqlite3_column_int64(count.st, 0);
  return held;
}

Store::FileResult Store::FileForContent(const std::string& path, int64_t size, const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return {FileResult::kFailed};
  auto held = ContentHeld(m_db, size, keys);
  if (!held) return {FileResult::kFailed};
  if (held->records == 0) return {FileResult::kNotHeld};
  if (held->records >= kMaxRecordsPerContent) return {FileResult::kTooMany};
  // Every prepare of held content gets a record of its own, whatever its
  // name: handing back an existing record would give its link id to anyone
  // who knows the file's size and keys. The prepare document has no edit
  // time or MIME type; the first record's stand in.
  return InsertFile(path, size, keys, held->editTime, held->mimeType);
}

std::optional<FileRecord> Store::FindFileByLink(const std::string& linkId, bool withKeys) {
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return std::nullopt;
  Statement st(m_db,
               (std::string("SELECT ") + (withKeys ? kFileColumns : kListedColumns) + " FROM files WHERE linkid = ?").c_str());
  if (!st) return std::nullopt;
  st.Bind(1, linkId);
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  return ReadFileRow(st.st, withKeys);
}

Store::FileResult Store::AddFile(const std::string& path, int64_t size, const std::vector<std::string>& keys,
                                  const std::string& editTime, const std::string& mimeType) {
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return {FileResult::kFailed};
  auto held = ContentHeld(m_db, size, keys);
  if (!held) return {FileResult::kFailed};
  if (held->records >= kMaxRecordsPerContent) return {FileResult::kTooMany};
  return InsertFile(path, size, keys, editTime, mimeType);
}

std::vector<FileRecord> Store::ListFiles(int64_t limit, int64_t offset) {
  std::vector<FileRecord> out;
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return out;
  Statement st(m_db, (std::string("SELECT ") + kListedColumns + " FROM files ORDER BY id DESC LIMIT ? OFFSET ?").c_str());
  if (!st) return out;
  st.Bind(1, limit);
  st.Bind(2, offset);
  while (st.Step() == SQLITE_ROW) out.push_back(ReadFileRow(st.st, false));
  return out;
}

int64_t Store::FileCount() {
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return 0;
  Statement st(m_db, "SELECT COUNT(*) FROM files");
  if (!st || st.Step() != SQLITE_ROW) return 0;
  return sqlite3_column_int64(st.st, 0);
}

Store::Written Store::DeleteFileRow(const std::string& linkId, bool& found) {
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return Written::kFailed;
  Statement st(m_db, "DELETE FROM files WHERE linkid = ?");
  if (!st) return Written::kFailed;
  st.Bind(1, linkId);
  const Written written = WrittenOf(st.Step());
  found = written == Written::kDone && sqlite3_changes(m_db) > 0;
  return written;
}

Store::DeleteResult Store::DeleteFile(const std::string& linkId) {
  bool found = false;
  Written written = DeleteFileRow(linkId, found);
  if (written == Written::kFull) {
    NoteDiskFull("deleting a file");
    if (m_reserve.Release("deleting a file")) written = DeleteFileRow(linkId, found);
  }
  switch (written) {
    case Written::kDone: break;
    case Written::kFull: return DeleteResult::kFull;
    case Written::kFailed: return DeleteResult::kFailed;
  }
  return found ? DeleteResult::kDeleted : DeleteResult::kUnknown;
}

CollectResult Store::Collect(int64_t uploadTtlMs) {
  CollectResult result;
  std::lock_guard<std::mutex> one(m_collectLock);
  // The chunk files there are now. One that arrives later is not looked at:
  // its upload was recorded before its URL was handed out.
  std::vector<std::string> chunkFiles;
  for (const auto& folder : NamesIn(m_chunkDir)) {
    const std::string dir = m_chunkDir + "/" + folder;
    for (const auto& name : NamesIn(dir))
      if (IsHexName(name)) chunkFiles.push_back(dir + "/" + name);
  }

  // No prepare or commit may decide that a chunk is held while this decides
  // that nothing refers to it.
  std::unique_lock<std::shared_mutex> references(m_refLock);
  std::unordered_set<std::string> referenced;  // hex names
  Written forgotten = ForgetStale(uploadTtlMs, result);
  if (forgotten == Written::kFull) {
    NoteDiskFull("a collection");
    if (m_reserve.Release("collection")) forgotten = ForgetStale(uploadTtlMs, result);
  }
  // A disk too full to forget uploads still lets the chunks that no file or
  // remaining upload refers to go: deleting them needs no room.
  if (forgotten == Written::kFailed || !GatherReferences(referenced)) return result;
  for (const auto& path : chunkFiles) {
    if (referenced.count(path.substr(path.rfind('/') + 1))) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (::unlink(path.c_str()) == 0) {
      ++result.chunksRemoved;
      result.bytesRemoved += int64_t(st.st_size);
    }
  }
  references.unlock();
  m_reserve.Restore();
  return result;
}

Store::Written Store::ForgetStale(int64_t uploadTtlMs, CollectResult& result) {
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return Written::kFailed;
  const int64_t cutoff = NowMs() - uploadTtlMs;
  // An upload receiving a chunk now is active now.
  for (const auto& [id, count] : m_putsInFlight) m_touched[id].activity = NowMs();
  // Activity not yet written counts too; an upload whose activity cannot be
  // written must not be judged by its older time.
  for (auto& [id, t] : m_touched) {
    if (t.activity <= t.written) continue;
    Statement st(m_db, "UPDATE uploads SET touched_ms = ? WHERE id = ?");
    if (!st) return Written::kFailed;
    st.Bind(1, t.activity);
    st.Bind(2, id);
    const Written written = WrittenOf(st.Step());
    if (written != Written::kDone) return written;
    t.written = t.activity;
  }
  // A committed upload goes once it has been quiet for a short while (a
  // twin upload of the same file may still be sending); any other once it
  // has been quiet for the whole time to live.
  const int64_t committedCutoff = NowMs() - std::min(uploadTtlMs, kCommittedGraceMs);
  const char* kStale =
      " FROM uploads WHERE COALESCE(touched_ms, created_ms) < ?1 OR"
      " (committed_ms IS NOT NULL AND MAX(committed_ms, COALESCE(touched_ms, created_ms)) < ?2)";
  std::vector<std::string> stale;
  {
    Statement select(m_db, (std::string("SELECT id") + kStale).c_str());
    if (!select) return Written::kFailed;
    select.Bind(1, cutoff);
    select.Bind(2, committedCutoff);
    while (select.Step() == SQLITE_ROW) stale.push_back(ColumnText(select.st, 0));
  }
  {
    Statement expire(m_db, (std::string("DELETE") + kStale).c_str());
    if (!expire) return Written::kFailed;
    expire.Bind(1, cutoff);
    expire.Bind(2, committedCutoff);
    const Written written = WrittenOf(expire.Step());
    if (written != Written::kDone) return written;
    result.uploadsExpired += sqlite3_changes(m_db);
  }
  for (const auto& id : stale) m_touched.erase(id);
  // Pages whose last report is older than the time to live go too.
  {
    Statement pages(m_db,
                    "DELETE FROM reports WHERE uuid IN"
                    " (SELECT uuid FROM reports GROUP BY uuid HAVING MAX(received_ms) < ?)");
    if (!pages) return Written::kFailed;
    pages.Bind(1, cutoff);
    const Written written = WrittenOf(pages.Step());
    if (written != Written::kDone) return written;
    result.reportsRemoved += sqlite3_changes(m_db);
  }
  return Written::kDone;
}

bool Store::GatherReferences(std::unordered_set<std::string>& referenced) {
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return false;
  Statement keys(m_db, "SELECT keys FROM files UNION ALL SELECT keys FROM uploads");
  if (!keys) return false;
  for (int rc; (rc = keys.Step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return false;  // an unreadable list: delete nothing
    for (const auto& key : SplitKeys(ColumnText(keys.st, 0))) referenced.insert(KeyToHex(key));
  }
  return true;
}

static Store::ReportResult ReportOf(Store::Written written) {
  switch (written) {
    case Store::Written::kDone: return Store::ReportResult::kStored;
    case Store::Written::kFull: return Store::ReportResult::kFull;
    case Store::Written::kFailed: break;
  }
  return Store::ReportResult::kFailed;
}

Store::ReportResult Store::AddReport(const std::string& uuid, const ReportRecord& r) {
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return ReportResult::kFailed;
  // A page keeps its newest reports and the service its newest pages: a
  // flood of reports pushes out old ones instead of refusing the uploader's.
  {
    Statement count(m_db, "SELECT COUNT(*) FROM reports WHERE uuid = ?");
    if (!count) return ReportResult::kFailed;
    count.Bind(1, uuid);
    if (count.Step() != SQLITE_ROW) return ReportResult::kFailed;
    const int64_t over = sqlite3_column_int64(count.st, 0) - kMaxReportsPerPage + 1;
    if (over > 0) {
      // The first report stays: it fixes the page's name and size.
      Statement drop(m_db,
                     "DELETE FROM reports WHERE id IN"
                     " (SELECT id FROM reports WHERE uuid = ? ORDER BY id LIMIT ? OFFSET 1)");
      if (!drop) return ReportResult::kFailed;
      drop.Bind(1, uuid);
      drop.Bind(2, over);
      if (const Written w = WrittenOf(drop.Step()); w != Written::kDone) return ReportOf(w);
    }
  }
  {
    Statement count(m_db, "SELECT COUNT(*) FROM reports");
    if (!count || count.Step() != SQLITE_ROW) return ReportResult::kFailed;
    const int64_t over = sqlite3_column_int64(count.st, 0) - kMaxReports + 1;
    if (over > 0) {
      // Whole pages go, oldest first, so that no page outlives its first report.
      Statement drop(m_db,
                     "DELETE FROM reports WHERE uuid IN (SELECT uuid FROM reports GROUP BY uuid HAVING MIN(id) <="
                     " (SELECT id FROM reports ORDER BY id LIMIT 1 OFFSET ?))");
      if (!drop) return ReportResult::kFailed;
      drop.Bind(1, over - 1);
      if (const Written w = WrittenOf(drop.Step()); w != Written::kDone) return ReportOf(w);
    }
  }
  Statement st(m_db,
               "INSERT INTO reports(uuid, received_ms, query, filesize, uploaded, speed, name, url)"
               " VALUES(?,?,?,?,?,?,?,?)");
  if (!st) return ReportResult::kFailed;
  st.Bind(1, uuid);
  st.Bind(2, r.receivedMs ? r.receivedMs : NowMs());
  st.Bind(3, r.query);
  st.Bind(4, r.filesize);
  st.Bind(5, r.uploaded);
  st.Bind(6, r.speed);
  st.Bind(7, r.name);
  if (r.url) st.Bind(8, *r.url); else st.BindNull(8);
  return ReportOf(WrittenOf(st.Step()));
}

std::vector<ReportRecord> Store::Reports(const std::string& uuid) {
  std::vector<ReportRecord> out;
  std::lock_guard<std::mutex> lock(m_dbLock);
  if (!m_db) return out;
  Statement st(m_db,
               "SELECT received_ms, query, filesize, uploaded, speed, name, url FROM reports"
               " WHERE uuid = ? ORDER BY id");
  if (!st) return out;
  st.Bind(1, uuid);
  while (st.Step() == SQLITE_ROW) {
    ReportRecord r;
    r.receivedMs = sqlite3_column_int64(st.st, 0);
    r.query = ColumnText(st.st, 1);
    r.filesize = ColumnText(st.st, 2);
    r.uploaded = ColumnText(st.st, 3);
    r.speed = ColumnText(st.st, 4);
    r.name = ColumnText(st.st, 5);
    if (sqlite3_column_type(st.st, 6) != SQLITE_NULL) r.url = ColumnText(st.st, 6);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace chunkup::service
