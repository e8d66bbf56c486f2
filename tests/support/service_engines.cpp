/*
 * Wires engine mode into the tests: with CHUNKUP_TEST_SERVICE_ENGINES=1, a gtest global
 * environment registered during static initialisation checks the required variables before any
 * test runs. EngineStores then gives one service process its own PostgreSQL database, created
 * through PgExecute and addressed with WithDatabase, and its own chunk prefix under
 * CHUNKUP_TEST_S3, both named with RandomName; its destructor drops the database.
 */
#include "tests/support/service_engines.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace chunkup::testing {

namespace {

// Skips every test of the program when engine mode is asked for without the
// engines. When they are required, ServiceProcess fails each test instead:
// ctest would take gtest's "[  SKIPPED ]" after a failed set-up for a skip.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string missing = MissingEngineVariables();
    if (missing.empty() || EnvIsOne("CHUNKUP_TEST_ENGINES_REQUIRED")) return;
    // The message lists exactly the variables MissingEngineVariables found unset or empty.
    GTEST_SKIP() << "engine mode: set " << missing << " to run these against PostgreSQL and S3";
  }
};

// The && leaves the environment unregistered outside engine mode; gtest takes ownership of the
// object it is given.
const bool registered = EngineModeWanted() && ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

std::string PgExecute(const std::string& url, const std::string& sql) {
  // PQconnectdb returns a connection object even when connecting fails, so it is finished on every
  // path; the error text is copied into the returned string before that happens.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return PQresultErrorMessage(result.get());
  return std::string();
}

bool EnvIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string(value) == "1";
}

bool EngineModeWanted() { return EnvIsOne("CHUNKUP_TEST_SERVICE_ENGINES"); }

std::string MissingEngineVariables() {
  std::string missing;
  for (const char* name : {"CHUNKUP_TEST_POSTGRES", "CHUNKUP_TEST_S3", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}) {
    const char* value = std::getenv(name);
    // Unset and empty count alike, and names join with ", ": with only the two AWS keys missing
    // the result is "AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY".
    if (!value || !*value) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  return missing;
}

std::string RandomName(size_t n) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string name;
  for (size_t i = 0; i < n; ++i) name += "abcdefghijklmnopqrstuvwxyz0123456789"[uint8_t(random.get()) % 36];
  return name;
}

std::string WithDatabase(const std::string& url, const std::string& database) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t query = url.find('?', start);
  const size_t slash = url.find('/', start);
  const size_t hostEnd = std::min(slash, query == std::string::npos ? url.size() : query);
  return url.substr(0, hostEnd) + "/" + database + (query == std::string::npos ? "" : url.substr(query));
}

EngineStores::EngineStores(const std::string& postgresServer) {
  (void)registered;
  m_serverUrl = postgresServer.empty() ? std::getenv("CHUNKUP_TEST_POSTGRES") : postgresServer;
  // Letters and digits only, so the name needs no quoting in CREATE DATABASE and DROP DATABASE.
  m_database = "chunkup_t_" + RandomName(12);
  const std::string error = PgExecute(m_serverUrl, "CREATE DATABASE " + m_database);
  if (!error.empty()) throw std::runtime_error("cannot create the test database " + m_database + ": " + error);
  m_metadataUrl = WithDatabase(m_serverUrl, m_database);
  std::string s3 = std::getenv("CHUNKUP_TEST_S3");
  while (!s3.empty() && s3.back() == '/') s3.pop_back();
  m_chunksUrl = s3 + "/t-" + RandomName(12);
}

EngineStores::~EngineStores() {
  // WITH (FORCE): a service killed by its test may leave a session behind.
  PgExecute(m_serverUrl, "DROP DATABASE IF EXISTS " + m_database + " WITH (FORCE)");
}

}  // namespace chunkup::testing
