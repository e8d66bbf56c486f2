#include "service/core/collection.h"

namespace chunkup::service {

CollectResult Collect(store::MetadataStore& metadata, store::ChunkStore& chunks, store::Lease& lease,
                      int64_t uploadTtlMs) {
  using store::Status;
  CollectResult result;
  store::Forgotten forgotten;
  const Status forgot = metadata.ForgetStale(uploadTtlMs, &forgotten);
  result.uploadsExpired = forgotten.uploads;
  result.reportsRemoved = forgotten.reports;
  if (forgot == Status::kFailed) return result;
  chunks.List([&](const std::vector<std::string>& keys) {
    // No prepare or commit may decide that a chunk is held while this decides
    // that nothing refers to it. A chunk stored after the upload that refers
    // to it was recorded is referred to; one whose upload is gone may go.
    auto exclusive = lease.Exclusive();
    std::vector<bool> referenced;
    if (metadata.Referenced(keys, &referenced) != Status::kOk) return false;  // unsure: delete nothing
    for (size_t i = 0; i < keys.size(); ++i) {
      if (referenced[i]) continue;
      int64_t bytes = 0;
      if (chunks.Remove(keys[i], &bytes) == Status::kOk) {
        ++result.chunksRemoved;
        result.bytesRemoved += bytes;
      }
    }
    return true;
  });
  chunks.RoomForNewData();  // the reserve goes back once there is room for it
  return result;
}

}  // namespace chunkup::service
