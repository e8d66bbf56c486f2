// The service's durable state: chunk files addressed by key under
// <data>/chunks, and an SQLite database for uploads in progress, committed
// files and the reports of the web site.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "service/disk_reserve.h"
#include "service/util.h"

struct sqlite3;

namespace chunkup::service {

struct FileRecord {
  std::string linkId;
  std::string path;
  std::string name;
  int64_t size = 0;
  std::vector<std::string> keys;
  std::string editTime;
  std::string mimeType;
  int64_t createdMs = 0;
};

// What one collection removed.
struct CollectResult {
  int64_t uploadsExpired = 0;
  int64_t chunksRemoved = 0;
  int64_t bytesRemoved = 0;
  int64_t reportsRemoved = 0;  // of pages quiet for the time to live
};

struct ReportRecord {
  std::string query;
  std::string filesize, uploaded, speed, name;
  std::optional<std::string> url;
  int64_t receivedMs = 0;
};

// Receives one chunk body into a temporary file while hashing it; Commit
// flushes it and renames it under its key only when length and digest match.
class ChunkWriter {
 public:
  ChunkWriter() = default;
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  bool Begin(const std::string& tmpDir);
  bool Write(const char* data, size_t size);
  int64_t Size() const { return m_size; }
  std::string Key() { return m_sha.FinalKey(); }  // once, after the last Write
  // Renames the flushed temporary file to finalPath.
  bool Commit(const std::string& finalPath);
  void Abort();
  // The last write, flush or rename failed because the disk is full.
  bool DiskFull() const { return IsDiskFullErrno(m_error); }

 private:
  int m_fd = -1;
  std::string m_tmpPath;
  int64_t m_size = 0;
  int64_t m_flushed = 0;  // bytes handed to the disk's writeback so far
  static constexpr int64_t kFlushStep = 1 << 20;
  Sha1 m_sha;
  bool m_ioFailed = false;
  int m_error = 0;  // errno of the first failure
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating) the data dir and takes its lock: one service per data dir.
  bool Open(const std::string& dataDir, std::string* error);
  void Close();

  const std::string& TmpDir() const { return m_tmpDir; }
  // <data>/chunks/<first 2 hex digits>/<40 hex digits of the digest>.
  std::string ChunkPath(const std::string& key) const;
  // The size of the chunk held under key, or -1 when none is held.
  int64_t ChunkSize(const std::string& key) const;
  // Creates the key's fan-out folder so a rename into it can succeed.
  bool PrepareChunkDir(const std::string& key) const;

  // Held shared by whoever decides that a chunk is held and then records a
  // reference to it (prepare, commit); the collector holds it exclusively
  // while it decides what no record refers to, and deletes.
  std::shared_lock<std::shared_mutex> ShareReferences() { return std::shared_lock<std::shared_mutex>(m_refLock); }

  // Whether new data (an upload, a file record, a chunk, a report) may be
  // stored: not while the reserve is given up, unless there is room to put
  // it back now.
  bool RoomForNewData() { return m_reserve.Restore(); }
  // A write found the disk full: logged (at most once a minute).
  void NoteDiskFull(const std::string& what);

  struct UploadResult {
    enum Outcome { kRecorded, kOverLimit, kFull, kFailed } outcome;
    std::string id;          // kRecorded
    int64_t clientKeys = 0;  // kOverLimit: keys the client's uploads in progress hold
  };
  // Records an upload for client (an address, see ClientOf), unless the keys
  // of that client's uploads not yet committed would pass maxClientKeys.
  UploadResult CreateUpload(const std::string& path, int64_t size, const std::vector<std::string>& keys,
                            const std::string& client, int64_t maxClientKeys);
  // What a chunk PUT needs of an upload: its file size, its chunk count and
  // the key at index ("" past the end); nullopt for an unknown upload.
  struct UploadChunk {
    int64_t fileSize = 0;
    int64_t chunks = 0;
    std::string key;
  };
  std::optional<UploadChunk> FindUploadChunk(const std::string& id, int64_t index);
  // Marks the upload as active now (written at most once a minute per upload).
  void TouchUpload(const std::string& id);
  // A chunk PUT for the upload is under way from BeginPut to EndPut: the
  // upload is active all that time, however long the body takes, so no
  // collection forgets it (and then deletes the chunk it has just accepted).
  // Begin before looking the upload up.
  void BeginPut(const std::string& id);
  void EndPut(const std::string& id);
  // The uploads of this path and content are done: once quiet for a minute
  // (or the time to live, if shorter) they no longer hold their chunks.
  void MarkCommitted(const std::string& path, int64_t size, const std::vector<std::string>& keys);

  struct FileResult {
    enum Outcome { kRecorded, kNotHeld, kTooMany, kFull, kFailed } outcome;
    FileRecord record;  // kRecorded: the new record
  };
  // When a file record holds this content, a new record of it for this path
  // (its own link id, whatever the path); kNotHeld when none does.
  FileResult FileForContent(const std::string& path, int64_t size, const std::vector<std::string>& keys);
  // withKeys false leaves the record's keys empty and does not read them.
  std::optional<FileRecord> FindFileByLink(const std::string& linkId, bool withKeys = true);
  // A new record of this path and content.
  FileResult AddFile(const std::string& path, int64_t size, const std::vector<std::string>& keys,
                                    const std::string& editTime, const std::string& mimeType);
  // Newest first.
  std::vector<FileRecord> ListFiles(int64_t limit, int64_t offset);
  int64_t FileCount();
  // A delete that finds the disk full gives up the reserve and tries again.
  enum class DeleteResult { kDeleted, kUnknown, kFull, kFailed };
  DeleteResult DeleteFile(const std::string& linkId);

  // Forgets uploads untouched for uploadTtlMs (committed ones sooner, see
  // MarkCommitted), then deletes every chunk file that no file and no
  // remaining upload refers to. When the disk is too full for the database
  // writes this needs, the reserve is given up and they are tried again
  // (without room even then, no upload is forgotten but the chunks are still
  // deleted); the reserve goes back once there is room for it.
  CollectResult Collect(int64_t uploadTtlMs);

  // kStored: a page over kMaxReportsPerPage loses its oldest reports but its
  // first one to make room; the service over kMaxReports loses its oldest pages.
  enum class ReportResult { kStored, kFull, kFailed };
  ReportResult AddReport(const std::string& uuid, const ReportRecord& report);
  std::vector<ReportRecord> Reports(const std::string& uuid);

  enum class Written { kDone, kFull, kFailed };

  static constexpr int kMaxReportsPerPage = 1000;
  static constexpr int64_t kMaxReports = 20000;
  // File records one content may have: each holds the whole key list.
  static constexpr int64_t kMaxRecordsPerContent = 1000;

 private:
  bool Exec(const char* sql);
  // What a statement's result code says of its write.
  Written WrittenOf(int rc);
  // Inserts a file record; m_dbLock held.
  FileResult InsertFile(const std::string& path, int64_t size, const std::vector<std::string>& keys,
                        const std::string& editTime, const std::string& mimeType);
  Written DeleteFileRow(const std::string& linkId, bool& found);
  // Collection's writes: forgets stale uploads and pages.
  Written ForgetStale(int64_t uploadTtlMs, CollectResult& result);
  // The chunk names (hex) a file or upload refers to; false when they cannot
  // all be read.
  bool GatherReferences(std::unordered_set<std::string>& referenced);
  bool MigrateChunkNames(std::string* error);

  std::string m_dataDir, m_chunkDir, m_tmpDir;
  int m_lockFd = -1;
  sqlite3* m_db = nullptr;
  std::mutex m_dbLock;  // guards m_db, m_touched, m_putsInFlight
  struct Touch {
    int64_t activity = 0;  // last chunk PUT (ms)
    int64_t written = 0;   // last time that was written to the database
  };
  std::unordered_map<std::string, Touch> m_touched;  // by upload id
  std::unordered_map<std::string, int> m_putsInFlight;  // by upload id
  std::shared_mutex m_refLock;
  std::mutex m_collectLock;  // one collection at a time
  DiskReserve m_reserve;
  std::atomic<int64_t> m_diskFullLoggedMs{0};
};

}  // namespace chunkup::service
