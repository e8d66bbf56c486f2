// The platform for Linux and other POSIX systems. Narrow text is UTF-8 here.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/utf.h"

extern char** environ;

namespace chunkup {
namespace {

class PosixFile final : public ReadAheadFile {
 public:
  explicit PosixFile(int fd) : m_fd(fd) {}
  ~PosixFile() override { ::close(m_fd); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  int Size(uint64_t* size) override {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) return errno;
    *size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    return 0;
  }
  int LastWriteTime(FileTimestamp* time) override {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) return errno;
    *time = static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000LL + st.st_mtim.tv_nsec / 100;
    return 0;
  }

 protected:
  int SeekInOs(uint64_t offset) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
    return ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
  }
  int ReadFromOs(void* target, size_t count, size_t* bytesRead) override {
    for (;;) {
      const ssize_t got = ::read(m_fd, target, count);
      if (got >= 0) {
        *bytesRead = static_cast<size_t>(got);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

 private:
  int m_fd;
};

class StdThread final : public PlatformThread {
 public:
  explicit StdThread(std::function<void()> body) : m_thread(std::move(body)) {}
  ~StdThread() override { Join(); }
  void Join() override {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::thread m_thread;
};

std::mutex& EnvironmentLock() {
  static std::mutex lock;
  return lock;
}

class PosixPlatform final : public Platform {
 public:
  FilePath MakePath(const std::u16string& hostText) override { return FilePath{hostText, Utf16ToUtf8(hostText)}; }

  bool PathExists(const FilePath& path) override {
    if (path.native.empty() || path.native.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(path.native.c_str(), &st) == 0;
  }

  std::u16string FileNameOf(const std::u16string& path) override {
    const size_t slash = path.find_last_of(u'/');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
  }

  int OpenForRead(const FilePath& path, Sharing, std::unique_ptr<ReadableFile>* file) override {
    // POSIX has no share modes: another process may always write.
    file->reset();
    if (path.native.empty() || path.native.find('\0') != std::string::npos) return ENOENT;
    // O_NONBLOCK so a FIFO without a writer cannot hold the open; the handle
    // is checked to be a regular file before anything is read from it.
    int fd;
    do {
      fd = ::open(path.native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    struct stat st;
    if (fd < 0) {
      // A UNIX socket (ENXIO) or a device without its driver refuses the
      // open itself; say what the path is rather than how the open failed.
      const int error = errno;
      return error == ENXIO && ::stat(path.native.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? kErrorNotRegularFile
                                                                                          : error;
    }
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return kErrorNotRegularFile;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file->reset(new PosixFile(fd));
    return 0;
  }

  void SleepMs(uint32_t ms) override {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

  uint64_t MonotonicMs() override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }

  std::unique_ptr<PlatformThread> StartThread(std::function<void()> body) override {
    try {
      return std::make_unique<StdThread>(std::move(body));
    } catch (...) {  // no thread (std::system_error), or no memory for one
      return nullptr;
    }
  }

  // Narrow text is UTF-8 here.
  std::u16string SystemCodePageToUtf16(const std::string& text) override {
    return Utf8ToUtf16(text.substr(0, text.find('\0')));
  }

  std::string NewUuid() override {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
  }

  void OpenUrl(const std::u16string& url) override {
    std::string narrow = Utf16ToUtf8(url);
    if (narrow.empty() || narrow.find('\0') != std::string::npos) return;
    const std::string program = FindInPath("xdg-open");
    if (program.empty()) return;
    // An argv, never a shell: the URL cannot be read as a command.
    std::string programArg = "xdg-open";
    char* argv[] = {programArg.data(), narrow.data(), nullptr};
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return;
    const int maxFd = OpenFileLimit();

    // The opener is started through a short-lived middle process that is
    // reaped here at once: the opener itself becomes init's child, so no
    // thread of the library waits for it (the library may be unloaded while
    // the browser runs), and no zombie is left. Between fork and exec only
    // async-signal-safe calls are made.
    pid_t middle;
    {
      std::lock_guard<std::mutex> guard(EnvironmentLock());  // environ stays whole across the fork
      middle = ::fork();
      if (middle == 0) {
        if (::fork() == 0) {
          ::setsid();
          ::dup2(devNull, STDIN_FILENO);
          ::dup2(devNull, STDOUT_FILENO);
          ::dup2(devNull, STDERR_FILENO);
          // The browser keeps nothing of the host's or the library's: not
          // libcurl's sockets (they are not close-on-exec), nor any other
          // descriptor of the process.
#ifdef SYS_close_range
          const bool closed = ::syscall(SYS_close_range, 3u, ~0u, 0u) == 0;
#else
          const bool closed = false;
#endif
          if (!closed) {
            for (int fd = 3; fd < maxFd; ++fd) ::close(fd);
          }
          sigset_t none;
          sigemptyset(&none);
          ::sigprocmask(SIG_SETMASK, &none, nullptr);
          ::execve(program.c_str(), argv, environ);
          ::_exit(127);
        }
        ::_exit(0);
      }
    }
    ::close(devNull);
    if (middle < 0) return;
    int status;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  // The first executable `name` in PATH, or "" when there is none.
  static std::string FindInPath(const char* name) {
    std::string path;
    if (!GetEnvironmentValue("PATH", &path)) path = "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
      const size_t end = std::min(path.find(':', start), path.size());
      std::string candidate = path.substr(start, end - start);
      if (candidate.empty()) candidate = ".";
      candidate += '/';
      candidate += name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
      start = end + 1;
    }
    return {};
  }

  static int OpenFileLimit() {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    return limit > 0 && limit < 65536 ? static_cast<int>(limit) : 65536;
  }
};

}  // namespace

Platform& SystemPlatform() {
  static PosixPlatform* platform = new PosixPlatform;  // never destroyed: workers may outlive statics
  return *platform;
}

bool GetEnvironmentValue(const char* name, std::string* value) {
  std::lock_guard<std::mutex> guard(EnvironmentLock());
  const char* found = std::getenv(name);
  if (!found) return false;
  *value = found;
  return true;
}

void RemoveEnvironmentValue(const char* name) {
  std::lock_guard<std::mutex> guard(EnvironmentLock());
  ::unsetenv(name);
}

int AppendToFile(const FilePath& path, const std::string& bytes) {
  if (path.native.empty() || path.native.find('\0') != std::string::npos) return ENOENT;
  int fd;
  do {
    fd = ::open(path.native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int error = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = kErrorNotRegularFile;  // a FIFO or device named by mistake is not written to
  } else {
    // O_APPEND moves to the end and writes in one step, so lines from
    // concurrent writers stay whole.
    ssize_t written;
    do {
      written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) error = errno;
  }
  ::close(fd);
  return error;
}

int64_t UnacknowledgedSocketBytes(intptr_t socket) {
#if defined(__linux__)
  // SIOCOUTQ on a TCP socket: the bytes sent but not acknowledged plus those
  // not sent yet.
  int queued = 0;
  if (socket >= 0 && ::ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) == 0 && queued >= 0) return queued;
#else
  (void)socket;
#endif
  return -1;
}

bool SocketPorts(intptr_t socket, uint16_t* local, uint16_t* peer) {
  if (socket < 0 || socket > INT_MAX) return false;
  sockaddr_storage mine{}, theirs{};
  socklen_t mineLength = sizeof mine, theirsLength = sizeof theirs;
  const int fd = static_cast<int>(socket);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0)
    return false;
  const auto portOf = [](const sockaddr_storage& address, uint16_t* port) {
    if (address.ss_family == AF_INET) {
      *port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    } else if (address.ss_family == AF_INET6) {
      *port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    } else {
      return false;
    }
    return true;
  };
  return portOf(mine, local) && portOf(theirs, peer);
}

// libcurl's OpenSSL reads the system's CA bundle itself.
bool GetSystemCaCertificates(std::string*) { return false; }

}  // namespace chunkup
