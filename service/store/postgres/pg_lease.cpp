#include "service/store/postgres/pg_lease.h"

#include <chrono>
#include <thread>

#include <string>

#include "service/sys/log.h"

namespace chunkup::service::store {

namespace {

// The lease's key among the database's advisory locks (class 1; the
// metadata store's client, page and migration locks use 2 to 5).
constexpr const char* kLockShared = "SELECT pg_advisory_lock_shared(1, 0)";
constexpr const char* kLockExclusive = "SELECT pg_advisory_lock(1, 0)";
constexpr const char* kUnlockShared = "SELECT pg_advisory_unlock_shared(1, 0)";
constexpr const char* kUnlockExclusive = "SELECT pg_advisory_unlock(1, 0)";

class PgHold final : public Lease::Hold {
 public:
  PgHold(std::unique_ptr<PgConnection> conn, bool exclusive) : m_conn(std::move(conn)), m_exclusive(exclusive) {}
  ~PgHold() override {
    // A connection whose lock cannot be given back is closed: that gives it back.
    PgResult done = m_conn->Exec(m_exclusive ? kUnlockExclusive : kUnlockShared);
    if (!done.Ok() || done.Rows() != 1 || done.Text(0, 0) != "t") {
      LogEvent(std::string("database: a lease hold ended after its connection was lost: ") + done.Message());
      m_conn->Discard();
    }
  }

 private:
  std::unique_ptr<PgConnection> m_conn;
  bool m_exclusive;
};

}  // namespace

std::unique_ptr<Lease::Hold> PgLease::Shared() { return Take(false); }

std::unique_ptr<Lease::Hold> PgLease::Exclusive() { return Take(true); }

std::unique_ptr<Lease::Hold> PgLease::Take(bool exclusive) {
  auto lastLog = std::chrono::steady_clock::time_point();
  for (int attempt = 0;; ++attempt) {
    std::string error;
    // Every lease connection busy: other holders end soon (holds are short).
    auto conn = m_pool->Acquire(std::chrono::seconds(10), &error);
    if (conn) {
      PgResult locked = conn->Exec(exclusive ? kLockExclusive : kLockShared);
      if (locked.Ok()) return std::make_unique<PgHold>(std::move(conn), exclusive);
      error = locked.Message();
      conn->Discard();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLog > std::chrono::minutes(1)) {
      LogEvent("database: cannot take the lease yet (still trying): " + error);
      lastLog = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 100 : 1000));
  }
}

}  // namespace chunkup::service::store
