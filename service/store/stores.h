// The stores one service runs on, and the one place that picks their
// backends from the command line's options.
#pragma once

#include <memory>
#include <string>

#include "service/store/chunk_store.h"
#include "service/store/lease.h"
#include "service/store/metadata_store.h"

namespace chunkup::service::store {

struct Stores {
  std::unique_ptr<Lease> lease;  // first: the backend's lock is taken before anything is touched
  std::unique_ptr<MetadataStore> metadata;
  std::unique_ptr<ChunkStore> chunks;
};

struct StoreOptions {
  std::string dataDir;      // the embedded backend's folder
  std::string metadataUrl;  // "" for SQLite in dataDir, else a postgresql:// connection URI
  std::string chunksUrl;    // "" for the folder in dataDir, else s3:http(s)://HOST[:PORT]/BUCKET[/PREFIX]
};

// Opens the stores the options name; false with a message.
bool OpenStores(const StoreOptions& options, Stores* stores, std::string* error);

}  // namespace chunkup::service::store
