#include "service/store/embedded/embedded.h"
#include "service/store/postgres/postgres.h"
#include "service/store/s3/s3.h"
#include "service/store/stores.h"

namespace chunkup::service::store {

namespace {

bool IsPostgresUri(const std::string& url) { return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0; }

}  // namespace

bool OpenStores(const StoreOptions& options, Stores* stores, std::string* error) {
  const bool sqlite = options.metadataUrl.empty(), folder = options.chunksUrl.empty();
  if (!sqlite && !IsPostgresUri(options.metadataUrl)) {
    // Only the scheme is echoed: the rest may hold a password.
    const size_t colon = options.metadataUrl.find(':');
    *error = "--metadata: \"" + options.metadataUrl.substr(0, colon) +
             (colon == std::string::npos ? "" : ":...") +
             "\" is not a postgresql:// connection URI (leave --metadata out for SQLite in --data-dir)";
    return false;
  }
  std::unique_ptr<ChunkStore> chunks;
  if (options.chunksUrl.rfind("s3:", 0) == 0) {
    if (!OpenS3Chunks(options.chunksUrl, &chunks, error)) return false;
  } else if (!folder) {
    *error = "--chunks " + options.chunksUrl + ": unknown kind of store (s3:http(s)://HOST[:PORT]/BUCKET[/PREFIX])";
    return false;
  }
  // The data folder serves whatever is not elsewhere (and is locked first:
  // a second service on it is refused before anything else is touched).
  EmbeddedParts parts;
  parts.metadata = sqlite;
  parts.chunks = folder;
  if ((sqlite || folder) && !OpenEmbedded(options.dataDir, stores, error, parts)) return false;
  if (!sqlite && !OpenPostgres(options.metadataUrl, stores, error)) return false;
  if (chunks) stores->chunks = std::move(chunks);
  return true;
}

}  // namespace chunkup::service::store
