// Connections to the PostgreSQL server: a bounded pool of them, results that
// free themselves, and the one place that decides what an error means
// (retry the transaction, reconnect, or give up with a store Status).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/store/status.h"

namespace chunkup::service::store {

// One statement's result.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* result) : m_result(result, &PQclear) {}
  // A statement not sent, for a reason the service found (not the server's).
  static PgResult Refused(std::string why) {
    PgResult r;
    r.m_refused = std::move(why);
    return r;
  }
  bool WasRefused() const { return !m_refused.empty(); }
  // A command or query that succeeded.
  bool Ok() const;
  // The SQLSTATE of a failure ("" for one the client found: a lost
  // connection, say).
  std::string State() const;
  std::string Message() const;
  int Rows() const { return m_result ? PQntuples(m_result.get()) : 0; }
  bool Null(int row, int col) const { return PQgetisnull(m_result.get(), row, col) != 0; }
  std::string Text(int row, int col) const;
  int64_t Int(int row, int col) const;
  // Rows a command changed.
  int64_t Affected() const;

 private:
  std::shared_ptr<PGresult> m_result;
  std::string m_refused;
};

// Parameters of one statement, all sent as text.
class PgParams {
 public:
  PgParams& Add(const std::string& text);
  PgParams& Add(int64_t value) { return Add(std::to_string(value)); }
  PgParams& AddNull();
  // A text[] (keys, ids): each element quoted.
  PgParams& AddArray(const std::vector<std::string>& items);
  int Count() const { return int(m_values.size()); }
  // PostgreSQL's text holds no NUL byte (and libpq would cut the value there).
  bool HasNul() const;
  std::vector<const char*> Pointers() const;

 private:
  std::vector<std::optional<std::string>> m_values;
};

// What a failed statement asks of the caller.
enum class PgFailure {
  kRetry,      // a serialization failure, a deadlock, a row gone meanwhile: run the transaction again
  kReconnect,  // the connection is lost or the server is restarting: reconnect, then run it again
  kFull,       // the server's disk is full
  kFatal,      // anything else
};
PgFailure ClassifyFailure(const PgResult& result, PGconn* conn);

// A connection lent by the pool, given back when destroyed (closed instead
// when it broke).
class PgConnection {
 public:
  PgConnection(class PgPool* pool, PGconn* conn) : m_pool(pool), m_conn(conn) {}
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  PGconn* Raw() const { return m_conn; }
  PgResult Exec(const std::string& sql, const PgParams& params = PgParams());
  // Several statements at once, without parameters (schema steps).
  PgResult ExecScript(const std::string& sql) { return PgResult(PQexec(m_conn, sql.c_str())); }
  // Closes it rather than lending it again (its session holds state).
  void Discard() { m_broken = true; }
  // What the last failed statement asked for (see StatusOf); cleared here.
  std::optional<PgFailure> TakeFailure() { return std::exchange(m_failure, std::nullopt); }
  void NoteFailure(PgFailure failure) { m_failure = failure; }

 private:
  PgPool* m_pool;
  PGconn* m_conn;
  bool m_broken = false;
  std::optional<PgFailure> m_failure;
};

// At most `size` connections to the server, opened when first needed.
class PgPool {
 public:
  // settings: "key=value" pairs of libpq for every connection, overridden by
  // the same keys in url.
  PgPool(std::string url, std::vector<std::pair<std::string, std::string>> settings, int size);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;
  // A connection, waiting up to `wait` for one to be free; nullptr with a
  // message when none can be had.
  std::unique_ptr<PgConnection> Acquire(std::chrono::milliseconds wait, std::string* error);
  // A new connection outside the pool's count (nullptr with a message).
  PGconn* Connect(std::string* error);
  // Closes the idle connections: after one was found lost (a server
  // restart), the others are most likely lost too.
  void DropIdle();

 private:
  friend class PgConnection;
  void Return(PGconn* conn, bool broken);
  std::string m_url;
  std::vector<std::pair<std::string, std::string>> m_settings;
  int m_size;
  std::mutex m_lock;
  std::condition_variable m_freed;
  std::vector<PGconn*> m_idle;
  int m_open = 0;  // lent and idle
};

// Runs body in one transaction on a connection of pool, committed when body
// returns kOk. A serialization failure or deadlock runs it again; a lost
// connection is reconnected and run again, unless COMMIT had been sent (it
// may have taken effect: kFailed). Bounded in tries and in time. Errors not
// understood are logged with what (the call) and end as kFailed.
using PgBody = std::function<Status(PgConnection& conn)>;
Status InTransaction(PgPool& pool, const char* what, const PgBody& body);
// The same outside a transaction: for reads, and for writes that may run
// twice (a lost connection runs the call again).
Status Run(PgPool& pool, const char* what, const PgBody& body);

// Inside a body: the Status of a failed statement (and logs it when it is
// not one the runner retries). kOk when the statement succeeded.
Status StatusOf(const PgResult& result, PgConnection& conn, const char* what);

int64_t PgNowMs();

}  // namespace chunkup::service::store
