// The embedded backend: everything in one data folder, served by one process
// (SQLite, a chunk folder, an flock, a disk reserve).
#pragma once

#include <string>

#include "service/store/stores.h"

namespace chunkup::service::store {

// Which stores the data folder serves: both, or one while another backend
// serves the other (the folder's lock is taken either way: one service per
// folder).
struct EmbeddedParts {
  bool metadata = true;  // SQLite, and the process lease that goes with it
  bool chunks = true;    // the chunk folder
};

// Opens (creating, and bringing older folders up to date in place) the data
// folder and sets the stores parts names; false with a message, touching
// nothing when another service has the folder.
bool OpenEmbedded(const std::string& dataDir, Stores* stores, std::string* error, EmbeddedParts parts = {});

}  // namespace chunkup::service::store
