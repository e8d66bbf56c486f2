// The service's front asks a download for 64 KiB at a time; a request to the
// store costs far more than 64 KiB of transfer, so a read fetches a window of
// up to 1 MiB and keeps what it did not hand out for the next read of the
// same chunk. At most kWindows windows are kept (the least recently used
// goes), so the memory is bounded whatever the number of downloads. A chunk's
// bytes never change under its key, so a window is never stale; Forget drops
// the windows of a removed chunk so this instance stops serving it at once.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace chunkup::service::store {

class ReadAhead {
 public:
  static constexpr int64_t kWindow = 1 << 20;
  static constexpr size_t kWindows = 32;

  // Copies [offset, offset + length) of the chunk into out when one window
  // holds all of it; false otherwise.
  bool Take(const std::string& key, int64_t offset, int64_t length, std::string* out);
  // Keeps bytes read from the chunk at start (the rest of a window).
  void Keep(const std::string& key, int64_t start, std::string bytes);
  void Forget(const std::string& key);

 private:
  struct Window {
    std::string key;
    int64_t start;
    std::string bytes;
  };
  std::mutex m_mutex;
  std::list<Window> m_windows;  // most recently used first
};

}  // namespace chunkup::service::store
