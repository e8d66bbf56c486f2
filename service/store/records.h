// The plain values that cross the store seam.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace chunkup::service::store {

// A committed file. Its chunk keys are read apart (MetadataStore::FileKeys):
// a listing or a download of a few bytes never loads a whole key list.
struct FileRecord {
  std::string linkId;
  std::string path;
  std::string name;  // the last part of path (NameOfPath)
  int64_t size = 0;
  int64_t chunks = 0;
  std::string editTime;
  std::string mimeType;
  int64_t createdMs = 0;
};

// The last part of a path, after its last '/' or '\'.
inline std::string NameOfPath(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file to record. client: who asks (see ClientOf), for the per-client bound.
struct NewFile {
  std::string path;
  int64_t size = 0;
  std::vector<std::string> keys;
  std::string editTime, mimeType;
  std::string client;
};

// What a chunk PUT needs of an upload: its file size, its chunk count and
// the key at the index asked for ("" past the end).
struct UploadChunk {
  int64_t fileSize = 0;
  int64_t chunks = 0;
  std::string key;
};

struct ReportRecord {
  std::string query;
  std::string filesize, uploaded, speed, name;
  std::optional<std::string> url;
  int64_t receivedMs = 0;
};

// What forgetting stale uploads and pages removed.
struct Forgotten {
  int64_t uploads = 0;
  int64_t reports = 0;
};

// The record a backend makes of file, under linkId, at createdMs.
inline FileRecord RecordOf(const NewFile& file, std::string linkId, int64_t createdMs) {
  FileRecord f;
  f.linkId = std::move(linkId);
  f.path = file.path;
  f.name = NameOfPath(file.path);
  f.size = file.size;
  f.chunks = int64_t(file.keys.size());
  f.editTime = file.editTime;
  f.mimeType = file.mimeType;
  f.createdMs = createdMs;
  return f;
}

// Bounds a store enforces per client; 0 means none.
struct ClientLimits {
  int64_t uploadKeys = 0;   // keys in uploads not yet committed
  int64_t filesPerDay = 0;  // file records made in the last 24 hours
};

}  // namespace chunkup::service::store
