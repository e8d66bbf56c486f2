// A fresh database on the server CHUNKUP_TEST_POSTGRES names, dropped when
// done, for tests of the PostgreSQL backend. Without the variable the tests
// skip (or fail, with CHUNKUP_TEST_ENGINES_REQUIRED=1).
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <string>

#include "service/text/random.h"
#include "tests/support/service_engines.h"

namespace chunkup::testing {

inline std::string PostgresServerUrl() {
  const char* url = std::getenv("CHUNKUP_TEST_POSTGRES");
  return url ? url : "";
}

// Skips the current test (or fails it where engines are required) when no
// server is named; true when one is.
inline bool PostgresOrSkip() {
  if (!PostgresServerUrl().empty()) return true;
  if (EnvIsOne("CHUNKUP_TEST_ENGINES_REQUIRED")) {
    ADD_FAILURE() << "CHUNKUP_TEST_POSTGRES is not set, and CHUNKUP_TEST_ENGINES_REQUIRED=1";
    return false;
  }
  []() { GTEST_SKIP() << "set CHUNKUP_TEST_POSTGRES (scripts/engines/postgres.sh up DIR PORT) to run this"; }();
  return false;
}

// The first value a query returns ("" for none or an error).
inline std::string PgValue(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  std::string value;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* result = PQexec(conn, sql.c_str());
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
    PQclear(result);
  }
  PQfinish(conn);
  return value;
}

class FreshDatabase {
 public:
  // server: a URL of a database on the server where databases may be made.
  explicit FreshDatabase(std::string server = PostgresServerUrl())
      : m_server(std::move(server)), m_name("chunkup_t_" + service::RandomHex(8)) {
    const std::string error = PgExecute(m_server, "CREATE DATABASE " + m_name);
    EXPECT_EQ(error, "") << "cannot create a test database";
  }
  ~FreshDatabase() { PgExecute(m_server, "DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)"); }
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;
  const std::string& Name() const { return m_name; }
  std::string Url() const { return WithDatabase(m_server, m_name); }
  const std::string& Server() const { return m_server; }

 private:
  std::string m_server, m_name;
};

}  // namespace chunkup::testing
