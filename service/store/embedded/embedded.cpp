#include "service/store/embedded/embedded.h"

#include "service/store/embedded/disk_reserve.h"
#include "service/store/embedded/folder_chunks.h"
#include "service/store/embedded/process_lease.h"
#include "service/store/embedded/sqlite_metadata.h"
#include "service/sys/files.h"

namespace chunkup::service::store {

bool OpenEmbedded(const std::string& dataDir, Stores* stores, std::string* error) {
  std::string dir = dataDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!MakeDirs(dir)) {
    *error = "cannot create the data directory " + dir;
    return false;
  }
  auto lease = std::make_unique<ProcessLease>();
  if (!lease->Open(dir, error)) return false;
  auto reserve = std::make_shared<DiskReserve>();
  auto chunks = std::make_unique<FolderChunks>();
  if (!chunks->Open(dir, reserve, error)) return false;
  auto metadata = std::make_unique<SqliteMetadata>();
  if (!metadata->Open(dir, reserve, error)) return false;
  reserve->Open(dir);
  stores->lease = std::move(lease);
  stores->metadata = std::move(metadata);
  stores->chunks = std::move(chunks);
  return true;
}

}  // namespace chunkup::service::store
