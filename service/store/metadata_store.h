// What the service knows besides chunk bodies: uploads in progress, committed
// files, the chunk keys each refers to, and the web site's reports.
//
// Every method may be called from any thread at once, and several service
// instances may share one metadata store: nothing here relies on state kept
// in one process. A write that returns kOk is durable; one that returns
// anything else changed nothing (kFailed: may or may not have). No call's
// cost grows with the key count of a file other than the one it names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/store/records.h"
#include "service/store/status.h"

namespace chunkup::service::store {

class MetadataStore {
 public:
  virtual ~MetadataStore() = default;

  // --- Uploads in progress -------------------------------------------------
  // Records an upload of these keys for file.client and sets *id. kOverLimit
  // (with *clientKeys: what the client's uploads not yet committed hold) when
  // that would pass limits.uploadKeys; counted and recorded in one step, so
  // parallel prepares cannot all slip under it.
  virtual Status CreateUpload(const NewFile& file, const ClientLimits& limits, std::string* id,
                              int64_t* clientKeys) = 0;
  // The upload's size and chunk count and the key at index; kNotFound for an
  // unknown (or forgotten) upload.
  virtual Status FindUploadChunk(const std::string& id, int64_t index, UploadChunk* chunk) = 0;
  // The upload was active now (a backend may write this lazily, but never
  // later than a ForgetStale that would otherwise forget it).
  virtual void TouchUpload(const std::string& id) = 0;
  // While the returned hold lives (a chunk PUT in flight, however long its
  // body takes) ForgetStale does not forget the upload.
  class UploadHold {
   public:
    virtual ~UploadHold() = default;
  };
  virtual std::unique_ptr<UploadHold> HoldUpload(const std::string& id) = 0;
  // The uploads of this path and content are done: once quiet for a minute
  // (or the time to live, if shorter) they no longer hold their chunks.
  virtual void MarkCommitted(const std::string& path, int64_t size, const std::vector<std::string>& keys) = 0;

  // --- Files ---------------------------------------------------------------
  // When a file record holds this content, a new record of it for file.path
  // (its own link id; the edit time and MIME type of the first record stand
  // in for the ones a prepare does not send). kNotFound when none holds it;
  // kOverLimit when file.client made limits.filesPerDay records in the last
  // 24 hours.
  virtual Status FileForContent(const NewFile& file, const ClientLimits& limits, FileRecord* record) = 0;
  // A new record of this path and content; kOverLimit as above.
  virtual Status AddFile(const NewFile& file, const ClientLimits& limits, FileRecord* record) = 0;
  // kNotFound for an unknown link id.
  virtual Status FindFile(const std::string& linkId, FileRecord* record) = 0;
  // The keys of chunks first .. first+count-1 of the file (fewer past its
  // end); kNotFound for an unknown link id.
  virtual Status FileKeys(const std::string& linkId, int64_t first, int64_t count, std::vector<std::string>* keys) = 0;
  // Newest first.
  virtual Status ListFiles(int64_t limit, int64_t offset, std::vector<FileRecord>* files) = 0;
  virtual Status FileCount(int64_t* count) = 0;
  // kNotFound for an unknown link id. Works on a full store (a backend keeps
  // room for it).
  virtual Status DeleteFile(const std::string& linkId) = 0;

  // --- Collection ----------------------------------------------------------
  // Forgets uploads quiet for uploadTtlMs (committed ones sooner, see
  // MarkCommitted) and pages whose last report is that old. The keys nothing
  // refers to any more stop counting at once (see Referenced); a backend may
  // drop what it kept of them later. It never holds the store from other
  // callers for long.
  virtual Status ForgetStale(int64_t uploadTtlMs, Forgotten* forgotten) = 0;
  // For each key, whether a file or a remaining upload refers to it.
  virtual Status Referenced(const std::vector<std::string>& keys, std::vector<bool>* referenced) = 0;

  // --- Reports -------------------------------------------------------------
  // A page over kMaxReportsPerPage loses its oldest reports but its first one
  // to make room; the store over kMaxReports loses its oldest pages.
  virtual Status AddReport(const std::string& page, const ReportRecord& report) = 0;
  // Oldest first; empty (and kOk) for a page with none.
  virtual Status Reports(const std::string& page, std::vector<ReportRecord>* reports) = 0;

  static constexpr int kMaxReportsPerPage = 1000;
  static constexpr int64_t kMaxReports = 20000;
};

}  // namespace chunkup::service::store
