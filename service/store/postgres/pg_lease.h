// The lease across every instance on one database: session advisory locks.
// A shared hold is pg_advisory_lock_shared on a connection kept for the
// hold's life, an exclusive one pg_try_advisory_lock, tried until it is had
// (shared holders go first, as with the embedded lease: a collection never
// holds up prepares and commits while it waits). An instance that dies loses
// its connections and so its holds.
#pragma once

#include <memory>

#include "service/store/lease.h"
#include "service/store/postgres/pg_connection.h"

namespace chunkup::service::store {

class PgLease final : public Lease {
 public:
  // pool: connections for holds alone (a hold keeps its connection, so these
  // are not shared with calls that a holder makes meanwhile).
  explicit PgLease(std::shared_ptr<PgPool> pool) : m_pool(std::move(pool)) {}

  // Block until held. While the server cannot be reached they keep trying
  // (logging it once a minute), as the lease promises. A hold whose
  // connection is lost (the server restarted) is no longer held by the
  // server; its end logs that. What then still keeps a file whole is that a
  // commit records a file only after finding each of its chunks held.
  std::unique_ptr<Hold> Shared() override;
  std::unique_ptr<Hold> Exclusive() override;

 private:
  std::unique_ptr<Hold> Take(bool exclusive);
  std::shared_ptr<PgPool> m_pool;
};

}  // namespace chunkup::service::store
