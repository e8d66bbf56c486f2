#include "service/store/postgres/pg_lease.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <string>

#include "service/sys/log.h"

namespace chunkup::service::store {

namespace {

// The lease's key among the database's advisory locks (class 1; the
// metadata store's client, page and migration locks use 2 to 5).
constexpr const char* kLockShared = "SELECT pg_advisory_lock_shared(1, 0)";
constexpr const char* kTryExclusive = "SELECT pg_try_advisory_lock(1, 0)";
constexpr const char* kUnlockShared = "SELECT pg_advisory_unlock_shared(1, 0)";
constexpr const char* kUnlockExclusive = "SELECT pg_advisory_unlock(1, 0)";

class PgHold final : public Lease::Hold {
 public:
  PgHold(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> conn, bool exclusive)
      : m_pool(std::move(pool)), m_conn(std::move(conn)), m_exclusive(exclusive) {}
  ~PgHold() override {
    // A connection whose lock cannot be given back is closed: that gives it back.
    PgResult done = m_conn->Exec(m_exclusive ? kUnlockExclusive : kUnlockShared);
    if (!done.Ok() || done.Rows() != 1 || done.Text(0, 0) != "t") {
      LogEvent(std::string("database: a lease hold ended after its connection was lost: ") + done.Message());
      m_conn->Discard();
    }
  }

 private:
  std::shared_ptr<PgPool> m_pool;  // outlives the connection it lent, even past the lease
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
      if (!exclusive) {
        PgResult locked = conn->Exec(kLockShared);
        if (locked.Ok()) return std::make_unique<PgHold>(m_pool, std::move(conn), false);
        error = locked.Message();
      } else {
        // Tried rather than queued for: a collection waiting in the server's
        // queue would hold up every prepare and commit behind it for as long
        // as the slowest shared holder takes; it waits its turn here instead
        // (as the embedded lease, which lets readers go first).
        for (int wait = 10;; wait = std::min(wait * 2, 500)) {
          PgResult tried = conn->Exec(kTryExclusive);
          if (!tried.Ok()) {
            error = tried.Message();
            break;
          }
          if (tried.Text(0, 0) == "t") return std::make_unique<PgHold>(m_pool, std::move(conn), true);
          std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
      }
      conn->Discard();
    }
    m_pool->DropIdle();  // lost with the one that failed, most likely
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLog > std::chrono::minutes(1)) {
      LogEvent("database: cannot take the lease yet (still trying): " + error);
      lastLog = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 100 : 1000));
  }
}

}  // namespace chunkup::service::store
