#include "service/store/embedded/embedded.h"
#include "service/store/s3/s3.h"
#include "service/store/stores.h"

namespace chunkup::service::store {

bool OpenStores(const StoreOptions& options, Stores* stores, std::string* error) {
  if (!options.metadataUrl.empty()) {
    *error = "--metadata " + options.metadataUrl + ": no such metadata backend is built in";
    return false;
  }
  std::unique_ptr<ChunkStore> chunks;
  if (options.chunksUrl.rfind("s3:", 0) == 0) {
    if (!OpenS3Chunks(options.chunksUrl, &chunks, error)) return false;
  } else if (!options.chunksUrl.empty()) {
    *error = "--chunks " + options.chunksUrl + ": unknown kind of store (s3:http(s)://HOST[:PORT]/BUCKET[/PREFIX])";
    return false;
  }
  if (!OpenEmbedded(options.dataDir, stores, error)) return false;
  if (chunks) stores->chunks = std::move(chunks);  // SQLite's records, the bodies elsewhere
  return true;
}

}  // namespace chunkup::service::store
