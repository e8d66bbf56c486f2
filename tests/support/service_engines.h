// The service's engine mode for tests: with CHUNKUP_TEST_SERVICE_ENGINES=1
// every ServiceProcess keeps its records in a fresh PostgreSQL database (made
// on the server CHUNKUP_TEST_POSTGRES names, dropped after) and its chunks
// under a fresh prefix of the bucket CHUNKUP_TEST_S3 names. Without those
// variables the tests skip with one line, or fail when
// CHUNKUP_TEST_ENGINES_REQUIRED=1.
#pragma once

#include <string>
#include <vector>

namespace chunkup::testing {

// CHUNKUP_TEST_SERVICE_ENGINES=1.
bool EngineModeWanted();
// The variables engine mode lacks ("" when none).
std::string MissingEngineVariables();
// True when the variable is set to exactly "1".
bool EnvIsOne(const char* name);

// A fresh database and prefix for one service process.
class EngineStores {
 public:
  // On the PostgreSQL server postgresServer names (default
  // CHUNKUP_TEST_POSTGRES). Throws std::runtime_error when the database
  // cannot be made.
  explicit EngineStores(const std::string& postgresServer = std::string());
  ~EngineStores();  // drops the database (objects under the prefix stay)
  EngineStores(const EngineStores&) = delete;
  EngineStores& operator=(const EngineStores&) = delete;

  const std::string& MetadataUrl() const { return m_metadataUrl; }
  const std::string& ChunksUrl() const { return m_chunksUrl; }

 private:
  std::string m_serverUrl;  // CHUNKUP_TEST_POSTGRES
  std::string m_database;
  std::string m_metadataUrl;
  std::string m_chunksUrl;
};

// Runs one statement on a short-lived connection to url; "" on success, else
// the server's message.
std::string PgExecute(const std::string& url, const std::string& sql);

// A URL of the same server naming another database ("?..." options kept).
std::string WithDatabase(const std::string& url, const std::string& database);
// Lower-case letters and digits, n of them, from the kernel's random source.
std::string RandomName(size_t n);

}  // namespace chunkup::testing
