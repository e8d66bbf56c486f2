// The embedded backend's lease: one service process per data folder (an
// flock on <data>/lock, taken at open), so an in-process shared mutex covers
// every holder there is.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "service/store/lease.h"

namespace chunkup::service::store {

class ProcessLease final : public Lease {
 public:
  ProcessLease() = default;
  ~ProcessLease() override;
  ProcessLease(const ProcessLease&) = delete;
  ProcessLease& operator=(const ProcessLease&) = delete;
  // Takes the data folder's lock; false with a message when another service
  // holds it (two would delete each other's bodies in progress and collect
  // chunks the other has just promised).
  bool Open(const std::string& dataDir, std::string* error);

  std::unique_ptr<Hold> Shared() override;
  std::unique_ptr<Hold> Exclusive() override;

 private:
  int m_lockFd = -1;
  std::shared_mutex m_mutex;
};

}  // namespace chunkup::service::store
