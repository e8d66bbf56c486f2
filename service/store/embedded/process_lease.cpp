/*
 * Allows one service per data folder through a non-blocking exclusive flock on <data>/lock, held
 * as long as the descriptor stays open. Within the process, Shared and Exclusive hand out holds on
 * one shared_mutex, released when the returned Hold is destroyed.
 */
#include "service/store/embedded/process_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace chunkup::service::store {

namespace {

template <class Lock>
class LockHold final : public Lease::Hold {
 public:
  // The lock is taken in the constructor, so making a Hold may block until conflicting holds are
  // gone.
  explicit LockHold(std::shared_mutex& mutex) : m_lock(mutex) {}

 private:
  Lock m_lock;
};

}  // namespace

ProcessLease::~ProcessLease() {
  // Closing the descriptor drops the flock, letting another service open the folder.
  if (m_lockFd >= 0) ::close(m_lockFd);
}

bool ProcessLease::Open(const std::string& dataDir, std::string* error) {
  const std::string path = dataDir + "/lock";
  m_lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (m_lockFd < 0) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // LOCK_NB makes a second service fail at once instead of waiting for the first to exit.
  if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? "the data directory " + dataDir + " is in use by another chunkup-service"
                                  : "cannot lock " + path + ": " + std::strerror(errno);
    ::close(m_lockFd);
    m_lockFd = -1;
    return false;
  }
  return true;
}

std::unique_ptr<Lease::Hold> ProcessLease::Shared() {
  return std::make_unique<LockHold<std::shared_lock<std::shared_mutex>>>(m_mutex);
}

std::unique_ptr<Lease::Hold> ProcessLease::Exclusive() {
  return std::make_unique<LockHold<std::unique_lock<std::shared_mutex>>>(m_mutex);
}

}  // namespace chunkup::service::store
