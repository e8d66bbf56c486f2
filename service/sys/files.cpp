/*
 * Low-level file helpers. AtomicWriteFile writes, syncs and closes a temporary file, renames it
 * over the target and syncs the parent directory. MakeDirs creates each level of a path in turn.
 */
#include "service/sys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include "service/text/random.h"

namespace chunkup::service {

static bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A write cut short by a signal is retried; a short write goes round again with the rest.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

bool FsyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool AtomicWriteFile(const std::string& tmpDir, const std::string& finalPath, std::string_view data) {
  // O_EXCL makes a name clash fail instead of overwriting another writer's file.
  std::string tmp = tmpDir + "/w-" + RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  // A failed close counts as a failed write, and close still runs after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), finalPath.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // "/file" gives an empty directory name, which becomes "/".
  std::string dir = finalPath.substr(0, finalPath.rfind('/'));
  return FsyncDirectory(dir.empty() ? "/" : dir);
}

bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips a leading '/', so "/a/b" creates "/a" and then "/a/b".
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // EEXIST is also returned for a file, so the last step checks that the path is a directory.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDiskFullErrno(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace chunkup::service
