// The PostgreSQL backend: metadata in a database that several service
// instances share, and the lease on its advisory locks. Chunk bodies live
// elsewhere (see compose.cpp).
#pragma once

#include <string>

#include "service/store/stores.h"

namespace chunkup::service::store {

// Connects to url (a libpq connection URI, postgresql://...; PG* variables
// fill in what it leaves out), creates or brings the tables up to date, and
// sets stores->lease and stores->metadata. False with a message.
bool OpenPostgres(const std::string& url, Stores* stores, std::string* error);

}  // namespace chunkup::service::store
