/*
 * Stores each chunk as a plain file. Begin opens a uniquely named file under tmp, and FileWriter
 * hashes the body and streams it there. Finish fsyncs it, renames it to chunks/<first two hex
 * digits>/<hex digest> and fsyncs that folder. Size, Read and Remove find a key's file through
 * PathOf, and List walks the two-level folders, turning hex names back into keys. Open must run
 * first: it sets the paths and the shared DiskReserve, which RoomForNewData and NoteFull only
 * forward to.
 */
#include "service/store/embedded/folder_chunks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "service/sys/files.h"
#include "service/sys/log.h"
#include "service/text/chunk_key.h"
#include "service/text/random.h"

namespace chunkup::service::store {

namespace {

// The names in dir (without "." and ".."); empty when it cannot be read.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

// Disk-full errors become kFull so callers can release the reserve and retry; every other errno
// becomes kFailed.
Status StatusOfErrno(int error) { return IsDiskFullErrno(error) ? Status::kFull : Status::kFailed; }

// Receives a body into a temporary file while hashing it; Finish flushes it
// and renames it under its digest's name.
class FileWriter final : public ChunkWriter {
 public:
  FileWriter(std::string tmpPath, int fd, std::string chunkDir)
      : m_tmpPath(std::move(tmpPath)), m_fd(fd), m_chunkDir(std::move(chunkDir)) {}
  ~FileWriter() override {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_tmpPath.empty()) ::unlink(m_tmpPath.c_str());
  }

  Status Write(const char* data, size_t size) override {
    // A failure is sticky: the first errno is kept and returned again by every later Write and by
    // Finish.
    if (m_error) return StatusOfErrno(m_error);
    m_sha.Update(data, size);
    m_size += int64_t(size);
    while (size > 0) {
      ssize_t n = ::write(m_fd, data, size);
      if (n < 0) {
        // An interrupted write is retried, and short writes loop until the whole buffer is in the
        // file.
        if (errno == EINTR) continue;
        m_error = errno;
        return StatusOfErrno(m_error);
      }
      data += n;
      size -= size_t(n);
    }
    // Start writing what has piled up to the disk now rather than all of it
    // at the fsync: a large body goes to disk while it is still arriving.
    if (m_size - m_flushed >= kFlushStep) {
      ::sync_file_range(m_fd, m_flushed, m_size - m_flushed, SYNC_FILE_RANGE_WRITE);
      // Example: with kFlushStep at 1 MiB, writes of 300 KiB start writeback after the fourth
      // (1200 KiB). m_flushed then becomes 1200 KiB, so the next writeback starts at 2400 KiB.
      m_flushed = m_size;
    }
    return Status::kOk;
  }
  int64_t Size() const override { return m_size; }
  std::string Key() override {
    // The digest is finalised on the first call and cached, so every later call returns the same
    // key.
    if (m_key.empty()) m_key = m_sha.FinalKey();
    return m_key;
  }

  Status Finish() override {
    if (m_error) return StatusOfErrno(m_error);
    const std::string hex = KeyToHex(Key());
    const std::string dir = m_chunkDir + "/" + hex.substr(0, 2);
    const std::string finalPath = dir + "/" + hex;
    // The data is made durable before the file gets its final name, so a crash cannot leave a
    // chunk name whose contents were never written out.
    if (::fsync(m_fd) != 0) m_error = errno;
    if (::close(m_fd) != 0 && !m_error) m_error = errno;
    m_fd = -1;
    // EIO is used when MakeDirs fails but leaves errno at zero, so m_error is never 0 after a
    // failure.
    if (!m_error && !MakeDirs(dir)) m_error = errno ? errno : EIO;
    if (!m_error && ::rename(m_tmpPath.c_str(), finalPath.c_str()) != 0) m_error = errno;
    if (m_error) return StatusOfErrno(m_error);
    // With the path cleared, the destructor no longer unlinks the file, which now lives under its
    // final name.
    m_tmpPath.clear();
    // The folder fsync makes the rename itself durable. Since m_tmpPath is already cleared, a
    // failure here still leaves the chunk in place.
    return FsyncDirectory(dir) ? Status::kOk : Status::kFailed;
  }

 private:
  static constexpr int64_t kFlushStep = 1 << 20;
  std::string m_tmpPath;
  int m_fd;
  std::string m_chunkDir, m_key;
  int64_t m_size = 0, m_flushed = 0;
  Sha1 m_sha;
  int m_error = 0;
};

}  // namespace

bool FolderChunks::Open(const std::string& dataDir, std::shared_ptr<DiskReserve> reserve, std::string* error) {
  m_dataDir = dataDir;
  m_chunkDir = dataDir + "/chunks";
  m_tmpDir = dataDir + "/tmp";
  m_reserve = std::move(reserve);
  if (!MakeDirs(m_chunkDir) || !MakeDirs(m_tmpDir)) {
    *error = "cannot create the data directory " + dataDir;
    return false;
  }
  // Migration runs before tmp is cleared, and a failed rename aborts Open.
  if (!MigrateChunkNames(error)) return false;
  // Bodies that were being received when the service last stopped are never
  // complete chunks: they go.
  for (const auto& name : NamesIn(m_tmpDir)) ::unlink((m_tmpDir + "/" + name).c_str());
  return true;
}

std::string FolderChunks::PathOf(const std::string& key) const {
  const std::string hex = KeyToHex(key);
  // Example: a key whose digest is "ab12…" maps to <data>/chunks/ab/ab12….
  return m_chunkDir + "/" + hex.substr(0, 2) + "/" + hex;
}

// Chunk files were once named by their key, which may start with '-' (and so
// may its two-character folder). They are renamed to the digest's hex digits.
bool FolderChunks::MigrateChunkNames(std::string* error) {
  std::vector<std::pair<std::string, std::string>> moves;  // from, key
  for (const auto& folder : NamesIn(m_chunkDir)) {
    const std::string dir = m_chunkDir + "/" + folder;
    for (const auto& name : NamesIn(dir))
      if (IsValidKey(name)) moves.emplace_back(dir + "/" + name, name);
  }
  std::unordered_set<std::string> dirs;
  for (const auto& [from, key] : moves) {
    const std::string to = PathOf(key);
    const std::string toDir = to.substr(0, to.rfind('/'));
    if (!MakeDirs(toDir) || ::rename(from.c_str(), to.c_str()) != 0) {
      *error = "cannot rename the chunk file " + from + " to " + to + ": " + std::strerror(errno);
      return false;
    }
    // The source and destination folders are both recorded so each one's entries are fsynced.
    dirs.insert(from.substr(0, from.rfind('/')));
    dirs.insert(toDir);
  }
  for (const auto& dir : dirs) FsyncDirectory(dir);
  // rmdir fails on a folder that still holds files, so only emptied old folders are removed.
  for (const auto& dir : dirs) ::rmdir(dir.c_str());  // only the emptied old folders go
  if (!moves.empty()) FsyncDirectory(m_chunkDir);
  return true;
}

Status FolderChunks::Size(const std::string& key, int64_t* size) {
  // An invalid key is reported as absent, so no such name ever reaches the filesystem.
  if (!IsValidKey(key)) return Status::kNotFound;
  struct stat st {};
  if (::stat(PathOf(key).c_str(), &st) != 0) return errno == ENOENT ? Status::kNotFound : Status::kFailed;
  // A path that exists but is not a regular file counts as no chunk.
  if (!S_ISREG(st.st_mode)) return Status::kNotFound;
  *size = int64_t(st.st_size);
  return Status::kOk;
}

Status FolderChunks::Begin(std::unique_ptr<ChunkWriter>* writer) {
  // O_EXCL makes a clash with another random name fail instead of sharing one file.
  std::string path = m_tmpDir + "/c-" + RandomHex(10);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return StatusOfErrno(errno);
  *writer = std::make_unique<FileWriter>(std::move(path), fd, m_chunkDir);
  return Status::kOk;
}

Status FolderChunks::Read(const std::string& key, int64_t offset, int64_t length, std::string* out) {
  if (!IsValidKey(key) || offset < 0 || length < 0) return Status::kNotFound;
  const int fd = ::open(PathOf(key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Status::kNotFound : Status::kFailed;
  out->resize(size_t(length));
  size_t got = 0;
  while (got < size_t(length)) {
    const ssize_t n = ::pread(fd, out->data() + got, size_t(length) - got, off_t(offset) + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file ended before length bytes. The loop stops, and the short count
    // turns into kFailed, keeping reads whole or nothing.
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return got == size_t(length) ? Status::kOk : Status::kFailed;
}

Status FolderChunks::List(const std::function<bool(const std::vector<std::string>& keys)>& each) {
  for (const auto& folder : NamesIn(m_chunkDir)) {
    std::vector<std::string> keys;
    for (const auto& name : NamesIn(m_chunkDir + "/" + folder))
      if (auto key = HexToKey(name)) keys.push_back(std::move(*key));
    // Each two-digit folder is one batch; empty folders are skipped, and false from each stops the
    // walk.
    if (!keys.empty() && !each(keys)) break;
  }
  return Status::kOk;
}

Status FolderChunks::Remove(const std::string& key, int64_t* bytes) {
  if (!IsValidKey(key)) return Status::kNotFound;
  const std::string path = PathOf(key);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? Status::kNotFound : Status::kFailed;
  // ENOENT here covers a concurrent Remove between the stat and the unlink.
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? Status::kNotFound : Status::kFailed;
  if (bytes) *bytes = int64_t(st.st_size);
  return Status::kOk;
}

// Restore reports whether new data may be stored. When the reserve was released and the disk has
// room again, it reallocates the reserve first.
bool FolderChunks::RoomForNewData() { return m_reserve->Restore(); }

void FolderChunks::NoteFull(const std::string& what) { m_reserve->NoteFull(what); }

}  // namespace chunkup::service::store
