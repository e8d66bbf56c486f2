// The tables of the PostgreSQL metadata store, created and brought up to
// date by the service itself: chunkup_schema holds the version a database
// is at, and each later version is one step applied in a transaction.
#pragma once

#include <string>

#include "service/store/postgres/pg_connection.h"

namespace chunkup::service::store {

constexpr int kPgSchemaVersion = 2;

// Brings the database to version upTo (kPgSchemaVersion unless a test wants
// an older one), one step per transaction; several instances opening at once
// take turns. False with a message, and then nothing of the failed step is
// kept; a database newer than this service knows is refused.
bool MigratePg(PgConnection& conn, std::string* error, int upTo = kPgSchemaVersion);

}  // namespace chunkup::service::store
