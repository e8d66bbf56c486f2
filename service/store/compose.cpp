#include "service/store/embedded/embedded.h"
#include "service/store/stores.h"

namespace chunkup::service::store {

bool OpenStores(const StoreOptions& options, Stores* stores, std::string* error) {
  if (!options.metadataUrl.empty()) {
    *error = "--metadata " + options.metadataUrl + ": no such metadata backend is built in";
    return false;
  }
  if (!options.chunksUrl.empty()) {
    *error = "--chunks " + options.chunksUrl + ": no such chunk backend is built in";
    return false;
  }
  return OpenEmbedded(options.dataDir, stores, error);
}

}  // namespace chunkup::service::store
