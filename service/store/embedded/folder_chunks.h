// The embedded backend's chunk store: one file per chunk under
// <data>/chunks/<2 hex digits>/<40 hex digits of the digest> (hexadecimal, so
// no name starts with '-'), bodies received under <data>/tmp. The layout is
// known to this file and its .cpp only.
#pragma once

#include <memory>
#include <string>

#include "service/store/chunk_store.h"
#include "service/store/embedded/disk_reserve.h"
#include "service/store/embedded/process_lease.h"

namespace chunkup::service::store {

class FolderChunks final : public ChunkStore {
 public:
  // Creates the folders, renames chunk files of older services (named by
  // their key) and drops bodies left half received; false with a message.
  bool Open(const std::string& dataDir, std::shared_ptr<DiskReserve> reserve, std::string* error);
  // With metadata elsewhere: the folder stays this service's while the
  // store lives (another would drop the bodies this one is receiving).
  void KeepFolderLock(std::unique_ptr<ProcessLease> lock) { m_folderLock = std::move(lock); }

  Status Size(const std::string& key, int64_t* size) override;
  Status Begin(std::unique_ptr<ChunkWriter>* writer) override;
  Status Read(const std::string& key, int64_t offset, int64_t length, std::string* out) override;
  Status List(const std::function<bool(const std::vector<std::string>& keys)>& each) override;
  Status Remove(const std::string& key, int64_t* bytes) override;
  bool RoomForNewData() override;
  void NoteFull(const std::string& what) override;

 private:
  std::string PathOf(const std::string& key) const;
  bool MigrateChunkNames(std::string* error);

  std::string m_dataDir, m_chunkDir, m_tmpDir;
  std::shared_ptr<DiskReserve> m_reserve;
  std::unique_ptr<ProcessLease> m_folderLock;
};

}  // namespace chunkup::service::store
