#include "service/store/postgres/pg_schema.h"

#include <array>

namespace chunkup::service::store {

namespace {

// Step n brings version n-1 to n. Steps are only ever added.
const std::array<const char*, kPgSchemaVersion> kSteps = {
    // 1: contents (a size and key list, stored once), their keys a row each,
    // and the uploads, files and report pages.
    // Uploads and files refer to contents by foreign key: a collection that
    // drops a content while a prepare records a reference to it fails (and
    // so does the prepare, which then runs again), never both going through.
    // Key rows have no such key: a content's are dropped in short steps
    // after it (dead_contents), and ids are never used again.
    "CREATE TABLE contents(id bigserial PRIMARY KEY, size bigint NOT NULL, digest text NOT NULL,"
    " chunks bigint NOT NULL, UNIQUE(size, digest, chunks));"
    "CREATE TABLE content_keys(content bigint NOT NULL, idx bigint NOT NULL, key text NOT NULL,"
    " PRIMARY KEY(content, idx));"
    "CREATE INDEX content_keys_by_key ON content_keys(key, content);"
    "CREATE TABLE dead_contents(id bigint PRIMARY KEY);"
    "CREATE TABLE uploads(id text PRIMARY KEY, path text NOT NULL, size bigint NOT NULL,"
    " content_id bigint NOT NULL REFERENCES contents(id), client text NOT NULL, key_count bigint NOT NULL,"
    " created_ms bigint NOT NULL, touched_ms bigint NOT NULL, committed_ms bigint);"
    "CREATE INDEX uploads_by_client ON uploads(client) WHERE committed_ms IS NULL;"
    "CREATE INDEX uploads_by_content ON uploads(content_id);"
    "CREATE INDEX uploads_by_touch ON uploads(touched_ms);"
    "CREATE TABLE files(id bigserial PRIMARY KEY, linkid text UNIQUE NOT NULL, path text NOT NULL,"
    " size bigint NOT NULL, content_id bigint NOT NULL REFERENCES contents(id), edit_time text NOT NULL,"
    " mime_type text NOT NULL, client text NOT NULL, created_ms bigint NOT NULL);"
    "CREATE INDEX files_by_content ON files(content_id, id);"
    "CREATE INDEX files_by_client ON files(client, created_ms);"
    "CREATE TABLE reports(id bigserial PRIMARY KEY, page text NOT NULL, received_ms bigint NOT NULL,"
    " query text NOT NULL, filesize text NOT NULL, uploaded text NOT NULL, speed text NOT NULL,"
    " name text NOT NULL, url text);"
    "CREATE INDEX reports_by_page ON reports(page, id);",
    // 2: chunk PUTs in flight, from every instance, so that no instance's
    // collection forgets an upload another is receiving. A row lives while
    // its PUT does and is renewed meanwhile; one left by an instance that
    // died expires.
    "CREATE TABLE upload_holds(instance text NOT NULL, serial bigint NOT NULL, upload text NOT NULL,"
    " until_ms bigint NOT NULL, PRIMARY KEY(instance, serial));"
    "CREATE INDEX upload_holds_by_upload ON upload_holds(upload, until_ms);",
};

// Taken (for the transaction) by whoever creates or migrates the tables.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(4, 0)";

bool Fail(PgConnection& conn, const PgResult& result, const std::string& doing, std::string* error) {
  *error = "cannot " + doing + " in the database: " + result.Message();
  if (PQstatus(conn.Raw()) == CONNECTION_OK) conn.Exec("ROLLBACK");
  return false;
}

}  // namespace

bool MigratePg(PgConnection& conn, std::string* error, int upTo) {
  for (;;) {
    PgResult begun = conn.Exec("BEGIN");
    if (!begun.Ok()) return Fail(conn, begun, "start", error);
    PgResult locked = conn.Exec(kMigrationLock);
    if (!locked.Ok()) return Fail(conn, locked, "lock the tables", error);
    PgResult table = conn.Exec("CREATE TABLE IF NOT EXISTS chunkup_schema(version integer NOT NULL)");
    if (!table.Ok()) return Fail(conn, table, "create the version table", error);
    PgResult version = conn.Exec("SELECT version FROM chunkup_schema");
    if (!version.Ok()) return Fail(conn, version, "read the schema version", error);
    if (version.Rows() > 1) {
      *error = "the database's chunkup_schema table holds more than one row";
      conn.Exec("ROLLBACK");
      return false;
    }
    const int64_t at = version.Rows() ? version.Int(0, 0) : 0;
    if (at > kPgSchemaVersion) {
      *error = "the database is at schema version " + std::to_string(at) + ", newer than this service knows (" +
               std::to_string(kPgSchemaVersion) + ")";
      conn.Exec("ROLLBACK");
      return false;
    }
    if (at >= upTo) return conn.Exec("COMMIT").Ok() || Fail(conn, PgResult(), "commit", error);
    PgResult step = conn.ExecScript(kSteps[size_t(at)]);
    if (!step.Ok()) return Fail(conn, step, "apply schema step " + std::to_string(at + 1), error);
    PgResult set = conn.Exec(at == 0 ? "INSERT INTO chunkup_schema(version) VALUES(1)"
                                     : "UPDATE chunkup_schema SET version = version + 1");
    if (!set.Ok()) return Fail(conn, set, "record the schema version", error);
    PgResult committed = conn.Exec("COMMIT");
    if (!committed.Ok()) return Fail(conn, committed, "commit schema step " + std::to_string(at + 1), error);
  }
}

}  // namespace chunkup::service::store
