#include "service/store/embedded/embedded.h"
#include "service/store/postgres/postgres.h"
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
  if (!folder) {
    *error = "--chunks " + options.chunksUrl + ": no such chunk backend is built in";
    return false;
  }
  // The data folder serves whatever is not elsewhere (and is locked first:
  // a second service on it is refused before anything else is touched).
  EmbeddedParts parts;
  parts.metadata = sqlite;
  parts.chunks = folder;
  if ((sqlite || folder) && !OpenEmbedded(options.dataDir, stores, error, parts)) return false;
  if (!sqlite && !OpenPostgres(options.metadataUrl, stores, error)) return false;
  return true;
}

}  // namespace chunkup::service::store
