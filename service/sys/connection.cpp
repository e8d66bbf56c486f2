/*
 * Finds the socket of a TCP connection by scanning /proc/self/fd and matching each socket's peer
 * and local endpoints. FindConnectionSocket caches the last match per thread and checks it again
 * before using it. BreakConnection uses that lookup to reset a connection, and the last two
 * functions map address text to a loopback test and to a per-client key.
 */
#include "service/sys/connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <cstdlib>

namespace chunkup::service {

static bool SameEndpoint(const sockaddr_storage& addr, const std::string& text, int port) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    // The port is compared before the address is formatted.
    if (ntohs(in->sin_port) != port) return false;
    inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (ntohs(in6->sin6_port) != port) return false;
    inet_ntop(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer);
  } else {
    return false;
  }
  // An empty text matches any address; otherwise it must equal inet_ntop's form, so an IPv4 client
  // on an IPv6 socket must be given as "::ffff:a.b.c.d".
  return text.empty() || text == buffer;
}

static bool IsConnection(int fd, const std::string& peerAddr, int peerPort, int localPort) {
  struct stat st {};
  // Only sockets are queried; other descriptors are skipped without further system calls.
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_storage peer {}, local {};
  socklen_t peerLen = sizeof peer, localLen = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return false;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return false;
  return SameEndpoint(peer, peerAddr, peerPort) && SameEndpoint(local, "", localPort);
}

int FindConnectionSocket(const std::string& peerAddr, int peerPort, int localPort) {
  // A connection is served by one thread from start to end, so the socket
  // this thread found last is most likely the one asked for again.
  thread_local int last = -1;
  // The cached descriptor is checked again, since it may have been closed and reused since.
  if (last >= 0 && IsConnection(last, peerAddr, peerPort, localPort)) return last;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", whose names are not numbers, and the descriptor of the directory being
    // read.
    if (end == entry->d_name || *end || fd == ::dirfd(dir)) continue;
    if (IsConnection(int(fd), peerAddr, peerPort, localPort)) {
      found = int(fd);
      break;
    }
  }
  ::closedir(dir);
  // A miss stores -1, so the next call scans again.
  last = found;
  return found;
}

bool BreakConnection(const std::string& peerAddr, int peerPort, int localPort) {
  int fd = FindConnectionSocket(peerAddr, peerPort, localPort);
  if (fd < 0) return false;
  // Dropping unread data makes the kernel answer with a reset, as a crash would.
  linger lg {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::shutdown(fd, SHUT_RDWR);
  return true;
}

bool IsLoopbackAddress(const std::string& addr) {
  // A text test: any 127.x address, "::1", or the IPv4-mapped form of 127.x.
  return addr == "::1" || addr.rfind("127.", 0) == 0 || addr.rfind("::ffff:127.", 0) == 0;
}

std::string ClientOf(const std::string& addr) {
  in6_addr v6 {};
  // Text that is not IPv6 text, such as an IPv4 address, is returned as it is.
  if (::inet_pton(AF_INET6, addr.c_str(), &v6) != 1) return addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return addr.substr(addr.rfind(':') + 1);
  // Clears the low 64 bits: "2001:db8:1:2:a:b:c:d" gives "2001:db8:1:2::/64".
  std::memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace chunkup::service
