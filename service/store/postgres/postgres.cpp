#include "service/store/postgres/postgres.h"

#include <chrono>

#include "service/store/postgres/pg_lease.h"
#include "service/store/postgres/pg_metadata.h"
#include "service/store/postgres/pg_schema.h"

namespace chunkup::service::store {

namespace {

// Connections per instance: calls (each holds one for a statement or a
// transaction) and lease holds (each keeps one while held). A server's
// max_connections must cover this times the instances.
constexpr int kCallConnections = 8;
constexpr int kLeaseConnections = 16;

// Defaults for every connection; the URL's own settings win. A dead server
// is noticed by keepalives; no statement of a call runs past 30 s.
std::vector<std::pair<std::string, std::string>> Settings(bool forCalls) {
  std::vector<std::pair<std::string, std::string>> settings = {
      {"connect_timeout", "10"},    {"application_name", "chunkup-service"}, {"client_encoding", "UTF8"}, {"keepalives_idle", "30"},
      {"keepalives_interval", "10"}, {"keepalives_count", "3"},
  };
  // A lease hold waits as long as the holders before it (short steps).
  if (forCalls) settings.emplace_back("options", "-c statement_timeout=30000");
  return settings;
}

}  // namespace

bool OpenPostgres(const std::string& url, Stores* stores, std::string* error) {
  if (url.rfind("postgresql://", 0) != 0 && url.rfind("postgres://", 0) != 0) {
    *error = "a PostgreSQL connection URI starts with postgresql://";
    return false;
  }
  auto calls = std::make_shared<PgPool>(url, Settings(true), kCallConnections);
  {
    auto conn = calls->Acquire(std::chrono::seconds(10), error);
    if (!conn) {
      *error = "cannot connect to the metadata database: " + *error;
      return false;
    }
    if (!MigratePg(*conn, error)) return false;
  }
  stores->lease = std::make_unique<PgLease>(std::make_shared<PgPool>(url, Settings(false), kLeaseConnections));
  stores->metadata = std::make_unique<PgMetadata>(calls);
  return true;
}

}  // namespace chunkup::service::store
