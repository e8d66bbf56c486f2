// What keeps a collection from removing a chunk that a prepare or commit has
// just found held and is about to record a reference to.
//
// Shared holders (prepares, commits) run side by side; an exclusive holder (a
// collection deciding what nothing refers to, and removing it) runs alone.
// The lease covers every service instance that shares the stores, not just
// this process. Held for short steps only: a collection takes it per batch.
#pragma once

#include <memory>

namespace chunkup::service::store {

class Lease {
 public:
  // Held until destroyed.
  class Hold {
   public:
    virtual ~Hold() = default;
  };
  virtual ~Lease() = default;
  // Blocks until held; never fails (a backend that cannot reach its lock
  // keeps trying, or ends the process).
  virtual std::unique_ptr<Hold> Shared() = 0;
  virtual std::unique_ptr<Hold> Exclusive() = 0;
};

}  // namespace chunkup::service::store
