#include "service/store/embedded/embedded.h"
#include "service/store/stores.h"

namespace chunkup::service::store {

bool OpenStores(const StoreOptions& options, Stores* stores, std::string* error) {
  // The embedded backend is the only one so far; later ones are picked here.
  return OpenEmbedded(options.dataDir, stores, error);
}

}  // namespace chunkup::service::store
