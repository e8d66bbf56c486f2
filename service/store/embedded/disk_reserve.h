// Room kept on the data directory's disk for the writes that free space.
// SQLite needs room for its journal even to delete a row: on a full disk the
// owner could neither delete a file nor have chunks collected. A file of
// kBytes holds that room; when deletion or collection finds the disk full it
// is given up, and it is put back once the disk has room for it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace chunkup::service::store {

class DiskReserve {
 public:
  static constexpr int64_t kBytes = int64_t(8) << 20;

  // Makes <dir>/reserve of kBytes. A disk without room for it starts out
  // released: new data waits until there is room.
  void Open(const std::string& dir);
  // Deletes the reserve file so that the write that frees space can go on;
  // false when there was none to give up. why: what needs the room, for the log.
  bool Release(const std::string& why);
  // While released: puts the reserve back when the disk has room for it and
  // as much again. True when new data may be stored (the reserve is held, or
  // could not be made for a reason other than a full disk).
  bool Restore();
  // A write found the disk full: logged, at most once a minute.
  void NoteFull(const std::string& what);

 private:
  enum class State { kHeld, kReleased, kNone };
  // Allocates the file; 0 or the errno of the failure (the file is gone then).
  int Allocate();

  std::mutex m_lock;
  std::string m_dir, m_path;
  State m_state = State::kNone;
  std::atomic<int64_t> m_fullLoggedMs{0};
};

}  // namespace chunkup::service::store
