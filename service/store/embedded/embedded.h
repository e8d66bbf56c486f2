// The embedded backend: everything in one data folder, served by one process
// (SQLite, a chunk folder, an flock, a disk reserve).
#pragma once

#include <string>

#include "service/store/stores.h"

namespace chunkup::service::store {

// Opens (creating, and bringing older folders up to date in place) the data
// folder; false with a message, touching nothing when another service has it.
bool OpenEmbedded(const std::string& dataDir, Stores* stores, std::string* error);

}  // namespace chunkup::service::store
