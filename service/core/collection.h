// A collection: forget stale uploads and pages, then remove the chunks that
// nothing refers to, over the stores' interfaces.
#pragma once

#include <cstdint>

#include "service/store/chunk_store.h"
#include "service/store/lease.h"
#include "service/store/metadata_store.h"

namespace chunkup::service {

// What one collection removed.
struct CollectResult {
  int64_t uploadsExpired = 0;
  int64_t chunksRemoved = 0;
  int64_t bytesRemoved = 0;
  int64_t reportsRemoved = 0;  // of pages quiet for the time to live
};

// The lease is held exclusively one batch of chunks at a time (the chunk
// store lists them in batches), so prepares and commits wait at most for one
// batch. A store too full to forget uploads still lets the chunks that nothing
// refers to go: removing them needs no room.
CollectResult Collect(store::MetadataStore& metadata, store::ChunkStore& chunks, store::Lease& lease,
                      int64_t uploadTtlMs);

}  // namespace chunkup::service
