/*
 * Keeps the unread rest of a window per chunk under one mutex. m_windows holds the most recently
 * used window first. Take moves a window it served to the front, or erases it once fully read, and
 * Keep pushes a new window to the front and drops the one at the back.
 */
#include "service/store/s3/s3_read_ahead.h"

namespace chunkup::service::store {

bool ReadAhead::Take(const std::string& key, int64_t offset, int64_t length, std::string* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_windows.begin(); it != m_windows.end(); ++it) {
    // A read is served only when the window holds the whole range; a range crossing the window's
    // end misses.
    if (it->key != key || offset < it->start || offset + length > it->start + int64_t(it->bytes.size())) continue;
    out->assign(it->bytes, size_t(offset - it->start), size_t(length));
    // A window read to its end has served its stream: it goes now rather
    // than when it is the oldest.
    if (offset + length == it->start + int64_t(it->bytes.size())) m_windows.erase(it);
    else m_windows.splice(m_windows.begin(), m_windows, it);
    return true;
  }
  return false;
}

void ReadAhead::Keep(const std::string& key, int64_t start, std::string bytes) {
  if (bytes.empty()) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_windows.push_front(Window{key, start, std::move(bytes)});
  // With kWindows = 32, keeping a 33rd window drops the least recently used one.
  if (m_windows.size() > kWindows) m_windows.pop_back();
}

void ReadAhead::Forget(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_windows.remove_if([&](const Window& w) { return w.key == key; });
}

}  // namespace chunkup::service::store
