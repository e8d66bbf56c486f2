// Small kept-alive GETs per second against one URL path: CONNECTIONS
// connections, each sending one request after another (no pipelining) for
// SECONDS, every reply read whole. Prints one line:
//   requests_per_s=N requests=N errors=N
// usage: small_requests HOST:PORT PATH [CONNECTIONS] [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Opens one TCP connection to HOST given as a numeric IPv4 address (inet_pton with AF_INET rejects
// host names); returns the socket or -1, closing the socket when parsing or connecting fails.
int Connect(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // TCP_NODELAY lets each small request leave at once instead of waiting on Nagle's algorithm.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one reply (head, then Content-Length bytes of body); false when the
// connection broke, the reply was not a 200, or it had no length.
bool ReadReply(int fd, std::string& buffer) {
  // The buffer may still hold bytes read past the previous reply, so the head is searched for
  // before each recv.
  size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    char block[16384];
    const ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n <= 0) return false;
    buffer.append(block, size_t(n));
  }
  // Only the first 12 bytes are compared, so any other status or protocol line makes the reply
  // count as failed, though its body is still consumed below.
  const bool ok = buffer.compare(0, 12, "HTTP/1.1 200") == 0;
  size_t length = 0;
  bool known = false;
  for (size_t at = 0; at < headEnd;) {
    const size_t eol = buffer.find("\r\n", at);
    // Case-insensitive match on a line longer than the header name itself.
    if (eol - at > 15 && strncasecmp(buffer.data() + at, "content-length:", 15) == 0) {
      length = std::strtoull(buffer.c_str() + at + 15, nullptr, 10);
      known = true;
    }
    at = eol + 2;
  }
  if (!known) return false;
  // Head, blank line and body. For example, a head ending at 100 with Content-Length 5 gives total
  // 109.
  const size_t total = headEnd + 4 + length;
  while (buffer.size() < total) {
    char block[65536];
    const ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n <= 0) return false;
    buffer.append(block, size_t(n));
  }
  // Drops only this reply, keeping any later bytes for the next call on the same connection.
  buffer.erase(0, total);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT PATH [CONNECTIONS] [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string hostport = argv[1];
  const size_t colon = hostport.rfind(':');
  const std::string host = hostport.substr(0, colon);
  const int port = std::atoi(hostport.c_str() + colon + 1);
  const std::string request =
      std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: " + hostport + "\r\nUser-Agent: small_requests\r\n\r\n";
  const int connections = argc > 3 ? std::atoi(argv[3]) : 8;
  const double seconds = argc > 4 ? std::atof(argv[4]) : 3;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::atomic<long> done {0}, errors {0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      int fd = -1;
      std::string buffer;
      while (Clock::now() < end) {
        // After a failure, the thread opens a new connection; the old buffer belongs to the closed
        // one, so it is cleared.
        if (fd < 0) {
          fd = Connect(host, port);
          buffer.clear();
          if (fd < 0) {
            ++errors;
            // A short pause keeps a refused connection from spinning, while each attempt still
            // counts as an error.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
          }
        }
        // MSG_NOSIGNAL turns a peer that has closed into a failed send instead of SIGPIPE; a
        // partial send also counts as an error.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
            !ReadReply(fd, buffer)) {
          ++errors;
          ::close(fd);
          fd = -1;
          continue;
        }
        ++done;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  // A request begun just before the end may finish after it, so the rate divides by the real
  // elapsed time.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("requests_per_s=%.0f requests=%ld errors=%ld\n", double(done) / elapsed, done.load(), errors.load());
  return 0;
}
