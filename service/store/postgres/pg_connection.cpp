/*
 * Talks to PostgreSQL through libpq. A pool lends connections up to a fixed count, opening them
 * when first needed and closing any that come back broken or still inside a transaction.
 * Statements go through PgConnection::Exec with text parameters and come back as PgResult.
 * StatusOf turns a failed result into a store Status and notes on the connection what
 * ClassifyFailure made of it. RunTries reads that note after the body has run, then backs off and
 * runs the body again, drops idle connections after a lost one, or gives up; InTransaction and Run
 * are its two entry points.
 */
#include "service/store/postgres/pg_connection.h"

#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "service/sys/log.h"

namespace chunkup::service::store {

namespace {

// How hard a call tries before it answers kFailed: a restarting server is
// back within a few seconds, and a route should not wait much longer.
constexpr int kMaxTries = 6;
// Tries end at the sixth or once this much time has passed since the first, whichever comes first.
// A try that has already started still runs to its end.
constexpr std::chrono::seconds kMaxTryTime{8};
// Each try may wait this long for a free connection, so one call can outlast kMaxTryTime.
constexpr std::chrono::seconds kPoolWait{10};

// Jitter for the back-off, per thread (std::rand is not meant for threads).
int Jitter(int below) {
  // Seeded from the hash of the thread id, so each thread starts its own sequence; below must be
  // positive.
  thread_local std::minstd_rand random(unsigned(std::hash<std::thread::id>()(std::this_thread::get_id())));
  return int(random() % unsigned(below));
}

}  // namespace

bool PgResult::Ok() const {
  if (!m_result) return false;
  const ExecStatusType status = PQresultStatus(m_result.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string PgResult::State() const {
  // A missing result gives an empty state, which ClassifyFailure reads as a reason to reconnect.
  const char* state = m_result ? PQresultErrorField(m_result.get(), PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

std::string PgResult::Message() const {
  if (WasRefused()) return m_refused;
  const char* message = m_result ? PQresultErrorMessage(m_result.get()) : nullptr;
  // libpq's messages end in a newline; it is trimmed so that the logged line ends cleanly.
  std::string text = message && *message ? message : "no result (connection lost?)";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string PgResult::Text(int row, int col) const {
  // Copies by length rather than up to a NUL. A SQL NULL comes back as empty text, because
  // PQgetvalue gives an empty string for it.
  return std::string(PQgetvalue(m_result.get(), row, col), size_t(PQgetlength(m_result.get(), row, col)));
}

// A NULL value or an empty string parses as 0.
int64_t PgResult::Int(int row, int col) const { return std::strtoll(PQgetvalue(m_result.get(), row, col), nullptr, 10); }

// PQcmdTuples is empty for commands that report no row count, and that parses as 0.
int64_t PgResult::Affected() const { return m_result ? std::strtoll(PQcmdTuples(m_result.get()), nullptr, 10) : 0; }

PgParams& PgParams::Add(const std::string& text) {
  m_values.emplace_back(text);
  return *this;
}

PgParams& PgParams::AddNull() {
  m_values.emplace_back(std::nullopt);
  return *this;
}

// Each element is quoted, and quotes and backslashes inside it are escaped. Example: a"b and c
// become {"a\"b","c"}; an empty list becomes {}.
PgParams& PgParams::AddArray(const std::vector<std::string>& items) {
  std::string text = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += ',';
    text += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  text += '}';
  return Add(text);
}

bool PgParams::HasNul() const {
  for (const auto& v : m_values)
    if (v && v->find('\0') != std::string::npos) return true;
  return false;
}

std::vector<const char*> PgParams::Pointers() const {
  std::vector<const char*> out;
  // A null pointer sends SQL NULL. The pointers stay valid only while this PgParams lives
  // unchanged.
  for (const auto& v : m_values) out.push_back(v ? v->c_str() : nullptr);
  return out;
}

PgFailure ClassifyFailure(const PgResult& result, PGconn* conn) {
  // A statement refused before sending is never run again.
  if (result.WasRefused()) return PgFailure::kFatal;
  // A missing or bad connection asks for a reconnect, whatever the state says.
  if (!conn || PQstatus(conn) == CONNECTION_BAD) return PgFailure::kReconnect;
  const std::string state = result.State();
  // 40001 serialization failure, 40P01 deadlock; 23503: a row referred to
  // went meanwhile (a collection dropped the content a prepare found), and
  // running again finds the world as it is now.
  if (state == "40001" || state == "40P01" || state == "23503") return PgFailure::kRetry;
  // 08: connection exceptions; 57P01-57P03: the server shutting down or starting.
  if (state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03" || state.empty())
    return PgFailure::kReconnect;
  // 53100 is disk full, which StatusOf turns into Status::kFull.
  if (state == "53100") return PgFailure::kFull;
  return PgFailure::kFatal;
}

// The pool decides whether to keep the connection or close it.
PgConnection::~PgConnection() { m_pool->Return(m_conn, m_broken); }

PgResult PgConnection::Exec(const std::string& sql, const PgParams& params) {
  // Refused without contacting the server; ClassifyFailure rates this as fatal, so StatusOf logs
  // the reason.
  if (params.HasNul()) return PgResult::Refused("a value holds a NUL byte, which PostgreSQL's text cannot store");
  const auto pointers = params.Pointers();
  // Parameters and results all travel as text (result format 0).
  return PgResult(PQexecParams(m_conn, sql.c_str(), params.Count(), nullptr, pointers.data(), nullptr, nullptr, 0));
}

PgPool::PgPool(std::string url, std::vector<std::pair<std::string, std::string>> settings, int size)
    : m_url(std::move(url)), m_settings(std::move(settings)), m_size(size) {}

PgPool::~PgPool() {
  for (PGconn* conn : m_idle) PQfinish(conn);
}

PGconn* PgPool::Connect(std::string* error) {
  // The URL comes last: what it names wins over the defaults set here.
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : m_settings) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back("dbname");
  values.push_back(m_url.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname = 1 makes libpq read the dbname value as a full connection string, so its fields
  // override the settings before it.
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    *error = conn ? PQerrorMessage(conn) : "out of memory";
    while (!error->empty() && error->back() == '\n') error->pop_back();
    // A connection that failed to open is still freed.
    if (conn) PQfinish(conn);
    return nullptr;
  }
  // Notices ("relation already exists, skipping") are not news; errors are
  // logged by the calls that meet them.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return conn;
}

std::unique_ptr<PgConnection> PgPool::Acquire(std::chrono::milliseconds wait, std::string* error) {
  std::unique_lock<std::mutex> lock(m_lock);
  // Waits for an idle connection, or for room to open one under m_size.
  if (!m_freed.wait_for(lock, wait, [this] { return !m_idle.empty() || m_open < m_size; })) {
    *error = "every connection to the database is busy";
    return nullptr;
  }
  if (!m_idle.empty()) {
    PGconn* conn = m_idle.back();
    m_idle.pop_back();
    return std::make_unique<PgConnection>(this, conn);
  }
  // The slot is reserved before unlocking, so Acquires connecting at the same time cannot go past
  // m_size. A failed connect gives the slot back and wakes one waiter.
  ++m_open;
  lock.unlock();
  PGconn* conn = Connect(error);
  if (!conn) {
    lock.lock();
    --m_open;
    m_freed.notify_one();
    return nullptr;
  }
  return std::make_unique<PgConnection>(this, conn);
}

void PgPool::DropIdle() {
  std::vector<PGconn*> idle;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    idle.swap(m_idle);
    // Only the idle connections taken here leave the count; lent ones stay counted until they are
    // returned. notify_all wakes every waiter because several slots free up at once.
    m_open -= int(idle.size());
    m_freed.notify_all();
  }
  // Closed outside the lock, since PQfinish talks to the server.
  for (PGconn* conn : idle) PQfinish(conn);
}

void PgPool::Return(PGconn* conn, bool broken) {
  // A connection left inside a transaction (a body that threw, say) or
  // broken is closed rather than lent again.
  if (conn && !broken && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_idle.push_back(conn);
    m_freed.notify_one();
    return;
  }
  if (conn) PQfinish(conn);
  std::lock_guard<std::mutex> lock(m_lock);
  // A closed connection frees its slot for the next Acquire.
  --m_open;
  m_freed.notify_one();
}

Status StatusOf(const PgResult& result, PgConnection& conn, const char* what) {
  if (result.Ok()) return Status::kOk;
  const PgFailure failure = ClassifyFailure(result, conn.Raw());
  // The note lets RunTries decide, after the body, whether to run it again.
  conn.NoteFailure(failure);
  if (failure == PgFailure::kFull) return Status::kFull;
  // Only fatal failures are logged here; RunTries handles retries and reconnects.
  if (failure == PgFailure::kFatal) LogEvent(std::string("database: ") + what + ": " + result.Message());
  return Status::kFailed;
}

namespace {

Status RunTries(PgPool& pool, const char* what, bool transaction, const PgBody& body) {
  const auto deadline = std::chrono::steady_clock::now() + kMaxTryTime;
  std::string error;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      // Backs off a little more each time, with jitter so that instances
      // that collided do not collide again.
      const int ms = (10 << std::min(attempt, 6)) + Jitter(20);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    // Decided before the try, so a failure on it ends the call.
    const bool last = attempt + 1 >= kMaxTries || std::chrono::steady_clock::now() >= deadline;
    auto conn = pool.Acquire(kPoolWait, &error);
    if (!conn) {
      if (last) {
        LogEvent(std::string("database: ") + what + ": " + error);
        return Status::kFailed;
      }
      continue;
    }
    Status status = Status::kOk;
    bool committing = false;
    if (transaction) status = StatusOf(conn->Exec("BEGIN"), *conn, what);
    if (status == Status::kOk) status = body(*conn);
    if (transaction) {
      if (status == Status::kOk) {
        committing = true;
        status = StatusOf(conn->Exec("COMMIT"), *conn, what);
      } else if (PQstatus(conn->Raw()) == CONNECTION_OK) {
        conn->Exec("ROLLBACK");
      }
    }
    const std::optional<PgFailure> failure = conn->TakeFailure();
    // A body that returned something other than kOk with no failed statement behind it, such as
    // kNotFound, returns at once.
    if (status == Status::kOk || !failure) return status;
    if (*failure == PgFailure::kReconnect) {
      // This connection is closed rather than lent again, and the idle ones are closed as well.
      conn->Discard();
      pool.DropIdle();
      // COMMIT sent and no answer: it may have taken effect.
      if (committing) {
        LogEvent(std::string("database: ") + what + ": the connection was lost while committing");
        return Status::kFailed;
      }
    } else if (*failure != PgFailure::kRetry) {
      // kFull and kFatal end the call without another try.
      return status;
    }
    if (last) {
      LogEvent(std::string("database: ") + what + ": gave up after " + std::to_string(attempt + 1) + " tries");
      return Status::kFailed;
    }
  }
}

}  // namespace

Status InTransaction(PgPool& pool, const char* what, const PgBody& body) { return RunTries(pool, what, true, body); }

Status Run(PgPool& pool, const char* what, const PgBody& body) { return RunTries(pool, what, false, body); }

int64_t PgNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace chunkup::service::store
