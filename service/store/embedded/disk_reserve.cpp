/*
 * Keeps the reserve file in one of three states under m_lock. Open and Restore allocate it to
 * reach kHeld, and Release deletes it to reach kReleased so a write that frees space can go on. A
 * failure other than a full disk drops to kNone, after which Restore keeps reporting room.
 * NoteFull takes no lock and only throttles a log line through an atomic timestamp.
 */
#include "service/store/embedded/disk_reserve.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "service/sys/files.h"
#include "service/sys/log.h"

namespace chunkup::service::store {

void DiskReserve::Open(const std::string& dir) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_dir = dir;
  m_path = dir + "/reserve";
  const int error = Allocate();
  // A full disk at start is not an error: the reserve starts out released, so Restore refuses new
  // data until there is room again.
  if (error == 0) {
    m_state = State::kHeld;
  } else if (IsDiskFullErrno(error)) {
    m_state = State::kReleased;
    LogEvent("the disk is full (" + m_dir + "): no room for the " + std::to_string(kBytes >> 20) +
             " MiB reserve; new data is refused until there is");
  } else {
    m_state = State::kNone;
    LogEvent("cannot make the reserve " + m_path + " (" + std::strerror(error) + "); running without one");
  }
}

int DiskReserve::Allocate() {
  const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // Blocks really allocated, not a sparse file that would give nothing back.
  int error = ::posix_fallocate(fd, 0, kBytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  // Removing the file on any failure means a failed allocation leaves no partly allocated file
  // taking space.
  if (error != 0) ::unlink(m_path.c_str());
  return error;
}

bool DiskReserve::Release(const std::string& why) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_state != State::kHeld) return false;
  if (::unlink(m_path.c_str()) != 0) {
    LogEvent("the disk is full (" + m_dir + ") and the reserve " + m_path + " cannot be deleted: " +
             std::strerror(errno));
    // In kNone, Restore returns true, so new data is not held back by a reserve that cannot be
    // managed.
    m_state = State::kNone;
    return false;
  }
  m_state = State::kReleased;
  LogEvent("the disk is full (" + m_dir + "): " + std::to_string(kBytes >> 20) + " MiB reserve released so " + why +
           " can go on; new data is refused until there is room for the reserve again");
  return true;
}

bool DiskReserve::Restore() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_state != State::kReleased) return true;
  struct statvfs fs {};
  if (::statvfs(m_dir.c_str(), &fs) != 0) return false;
  // Room for the reserve and as much again for new data: else the first
  // chunk would fill the disk again at once.
  if (int64_t(fs.f_bavail) * int64_t(fs.f_frsize) < 2 * kBytes) return false;
  const int error = Allocate();
  if (error != 0) {
    // Still full: the state stays kReleased and false is returned, so a later call tries again.
    if (IsDiskFullErrno(error)) return false;
    m_state = State::kNone;
    LogEvent("cannot put the reserve " + m_path + " back (" + std::strerror(error) + "); running without one");
    return true;
  }
  m_state = State::kHeld;
  LogEvent(std::to_string(kBytes >> 20) + " MiB reserve restored in " + m_dir + "; new data is accepted again");
  return true;
}

void DiskReserve::NoteFull(const std::string& what) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t last = m_fullLoggedMs.load();
  if (last != 0 && now - last < 60000) return;
  // A last of 0 means nothing was logged yet. Otherwise at most one line per 60000 ms. The
  // compare-exchange lets only one of several racing threads log.
  if (!m_fullLoggedMs.compare_exchange_strong(last, now)) return;
  LogEvent("the disk is full (" + m_dir + "): " + what + " failed");
}

}  // namespace chunkup::service::store
