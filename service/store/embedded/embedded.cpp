#include "service/store/embedded/embedded.h"

#include "service/store/embedded/disk_reserve.h"
#include "service/store/embedded/folder_chunks.h"
#include "service/store/embedded/process_lease.h"
#include "service/store/embedded/sqlite_metadata.h"
#include "service/sys/files.h"

namespace chunkup::service::store {

bool OpenEmbedded(const std::string& dataDir, Stores* stores, std::string* error, EmbeddedParts parts) {
  std::string dir = dataDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!MakeDirs(dir)) {
    *error = "cannot create the data directory " + dir;
    return false;
  }
  auto lease = std::make_unique<ProcessLease>();
  if (!lease->Open(dir, error)) return false;
  // Both the database and the chunks give up the reserve when the disk is full.
  auto reserve = std::make_shared<DiskReserve>();
  std::unique_ptr<FolderChunks> chunks;
  if (parts.chunks) {
    chunks = std::make_unique<FolderChunks>();
    if (!chunks->Open(dir, reserve, error)) return false;
  }
  std::unique_ptr<SqliteMetadata> metadata;
  if (parts.metadata) {
    metadata = std::make_unique<SqliteMetadata>();
    if (!metadata->Open(dir, reserve, error)) return false;
  }
  reserve->Open(dir);
  if (metadata) {
    stores->lease = std::move(lease);
    stores->metadata = std::move(metadata);
  } else if (chunks) {
    // The lease is another backend's; the folder's lock stays with its chunks.
    chunks->KeepFolderLock(std::move(lease));
  }
  if (chunks) stores->chunks = std::move(chunks);
  return true;
}

}  // namespace chunkup::service::store
