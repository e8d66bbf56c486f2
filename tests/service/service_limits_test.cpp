// What a hostile client can make the service hold: each attack runs against
// a fresh service through real sockets, and while it runs the service's
// resident memory rises by no more than 64 MiB and a client from another
// address is answered within a second.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/service/service_test_util.h"

namespace chunkup::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// VmRSS or VmHWM of a process, in KiB (-1 when unknown).
long StatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// A connection from a loopback source address, non-blocking once connected.
int ConnectFrom(int port, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from {};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// True once the service has ended the connection (end of stream or reset);
// whatever it sent is dropped.
bool Ended(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Sends what the socket takes now; false when the service has ended it.
bool SendSome(int fd, std::string_view data) {
  const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

// A whole request from 127.0.0.2 and the status of its reply; 0 when none
// came within a second.
int Probe(int port, const std::string& request) {
  const int fd = ConnectFrom(port, "127.0.0.2");
  if (fd < 0) return 0;
  const auto deadline = Clock::now() + 1s;
  std::string reply;
  size_t sent = 0;
  while (Clock::now() < deadline && reply.find("\r\n") == std::string::npos) {
    pollfd p {fd, short(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, int(std::max<long>(1, left))) <= 0) continue;
    if (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n > 0) reply.append(buffer, size_t(n));
  }
  ::close(fd);
  return reply.rfind("HTTP/1.", 0) == 0 && reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// Connections an attack holds, opened again whenever the service ends one
// (the attacker keeps up the pressure), each from one of `addresses` sources.
struct Swarm {
  int port;
  std::vector<std::string> sources;
  std::vector<int> fds;
  int reopened = 0;
  Swarm(int p, int addresses, int perAddress) : port(p) {
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < perAddress; ++i) sources.push_back("127.0.1." + std::to_string(a + 1));
    fds.assign(sources.size(), -1);
  }
  ~Swarm() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Calls step on each connection (opened first when needed, with start);
  // a connection step ends (false) is closed and opened again next time.
  void Each(const std::string& start, const std::function<bool(int)>& step) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0) {
        if (reopened++ > 20000) continue;  // bounded
        fds[i] = ConnectFrom(port, sources[i]);
        if (fds[i] < 0) continue;
        SendSome(fds[i], start);
      }
      if (Ended(fds[i]) || !step(fds[i])) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
};

constexpr auto kAttackTime = 4s;

// One connection that sends `head`, then `piece` over and over until the
// service ends it; true when it did end it within the attack.
bool Flood(int port, const std::string& head, const std::string& piece, Clock::time_point until) {
  const int fd = ConnectFrom(port, "127.0.1.1");
  if (fd < 0) return false;
  std::string pending = head;
  size_t total = 0;
  bool ended = false;
  while (Clock::now() < until && total < (size_t(1) << 30) && !ended) {
    pollfd p {fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) ended = Ended(fd);
    if (ended || !(p.revents & POLLOUT)) continue;
    if (pending.empty()) pending = piece;
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) ended = errno != EAGAIN && errno != EWOULDBLOCK;
    if (n > 0) pending.erase(0, size_t(n)), total += size_t(n);
  }
  ::close(fd);
  return ended;
}

std::string KeyListDocument() {
  std::string body = "{\"chunkSize\":4194304,\"fileSize\":\"1\",\"path\":\"home/a\",\"keys\":[{}";
  while (body.size() < (size_t(8) << 20) - 8) body += ",{}";
  return body + "]}";
}

TEST(ServiceLimits, NoAttackMakesTheServiceHoldMoreThanItsBoundOrKeepsOthersWaiting) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string document = KeyListDocument();
  const std::string aKey = KeyOf("x");
  struct Case {
    const char* what;
    // Runs until the time given; false when the service did not do what the
    // row expects of it (end the connection).
    std::function<bool(int port, Clock::time_point until)> attack;
  } cases[] = {
      {"a chunked body to a path that takes none",
       [&](int port, Clock::time_point until) {
         return Flood(port, "POST /nothing HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
                      "100000\r\n" + std::string(1 << 20, 'a') + "\r\n", until);
       }},
      {"a body without a length, read until close, to a path that takes none",
       [&](int port, Clock::time_point until) {
         return Flood(port, "POST /nothing HTTP/1.1\r\n" + host + "\r\n", std::string(1 << 20, 'a'), until);
       }},
      {"header lines without end",
       [&](int port, Clock::time_point until) {
         return Flood(port, "GET / HTTP/1.1\r\n" + host, "X-Filler: " + std::string(4096, 'b') + "\r\n", until);
       }},
      {"a request line without end",
       [&](int port, Clock::time_point until) { return Flood(port, "GET /", std::string(1 << 16, 'c'), until); }},
      {"eight 8 MiB documents listing empty objects at once",
       [&](int port, Clock::time_point until) {
         Swarm swarm(port, 1, 8);
         const std::string request = "POST /anonymous/prepare_put HTTP/1.1\r\n" + host + "Content-Length: " +
                                     std::to_string(document.size()) + "\r\n\r\n" + document;
         std::vector<size_t> sent(8, 0);
         for (int round = 0; Clock::now() < until && round < 100000; ++round) {
           size_t i = 0;
           swarm.Each("", [&](int fd) {
             size_t& at = sent[i++ % 8];
             if (at >= request.size()) return true;  // its reply is dropped; the connection stays
             const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
             if (n > 0) at += size_t(n);
             return true;
           });
           std::this_thread::sleep_for(2ms);
         }
         return true;
       }},
      {"4 addresses x 32 connections sending a body byte now and then",
       [&](int port, Clock::time_point until) {
         Swarm swarm(port, 4, 32);
         while (Clock::now() < until) {
           swarm.Each("POST /anonymous/prepare_put HTTP/1.1\r\n" + host + "Content-Length: 8000000\r\n\r\n",
                      [](int fd) { return SendSome(fd, "{"); });
           std::this_thread::sleep_for(500ms);
         }
         return true;
       }},
      {"200 slow chunk bodies from 7 addresses",
       [&](int port, Clock::time_point until) {
         Swarm swarm(port, 7, 29);
         while (Clock::now() < until) {
           swarm.Each("PUT /chunks/" + aKey + "?upload=u&index=0 HTTP/1.1\r\n" + host + "Content-Length: 4194304\r\n\r\n",
                      [](int fd) { return SendSome(fd, "z"); });
           std::this_thread::sleep_for(500ms);
         }
         return true;
       }},
      {"140 heads that drip a line now and then",
       [&](int port, Clock::time_point until) {
         Swarm swarm(port, 5, 28);
         while (Clock::now() < until) {
           swarm.Each("GET / HTTP/1.1\r\n", [](int fd) { return SendSome(fd, "X-Drip: 1\r\n"); });
           std::this_thread::sleep_for(300ms);
         }
         return true;
       }},
      {"idle connections past the connection limit",
       [&](int port, Clock::time_point until) {
         Swarm swarm(port, 10, 32);
         while (Clock::now() < until) {
           swarm.Each("", [](int) { return true; });
           std::this_thread::sleep_for(100ms);
         }
         return true;
       }},
      {"130 busy kept-alive clients",
       [&](int port, Clock::time_point until) {
         Swarm swarm(port, 5, 26);
         const std::string request = "GET / HTTP/1.1\r\n" + host + "\r\n";
         while (Clock::now() < until) {
           swarm.Each(request, [&](int fd) { return SendSome(fd, request); });
           std::this_thread::sleep_for(5ms);
         }
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceProcess service({"--head-timeout", "2", "--body-memory", "32", "--max-connections", "300", "--quiet"});
    ASSERT_TRUE(service.SetKnobs("limit_loopback=1"));  // loopback sources count like remote ones
    const std::string get = "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    const std::string prepare = PrepareBody("probe.bin", 0, {});
    const std::string post = "POST /anonymous/prepare_put HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Length: " +
                             std::to_string(prepare.size()) + "\r\n\r\n" + prepare;
    ASSERT_EQ(Probe(service.Port(), get), 200);
    const long before = StatusKiB(service.Pid(), "VmRSS:");
    std::atomic<bool> attacking{true};
    long peak = before;
    std::thread sampler([&] {
      while (attacking) {
        peak = std::max(peak, StatusKiB(service.Pid(), "VmRSS:"));
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto until = Clock::now() + kAttackTime;
    bool expected = false;
    std::thread attacker([&] { expected = c.attack(service.Port(), until); });
    // Beside the attack, another client is served at once, twice over.
    for (auto at : {1500ms, 3000ms}) {
      std::this_thread::sleep_until(until - kAttackTime + at);
      const auto start = Clock::now();
      EXPECT_EQ(Probe(service.Port(), get), 200) << "GET at " << at.count() << " ms";
      EXPECT_LT(Clock::now() - start, 1s);
      const int status = Probe(service.Port(), post);
      EXPECT_TRUE(status == 200 || status == 409) << "prepare at " << at.count() << " ms: " << status;
    }
    attacker.join();
    attacking = false;
    sampler.join();
    EXPECT_TRUE(expected) << "the service did not end the connection";
    EXPECT_LE(peak - before, 64 * 1024) << "resident KiB before " << before << ", at most " << peak;
    EXPECT_LE(StatusKiB(service.Pid(), "VmHWM:") - before, 64 * 1024);
  }
}

// Framing headers count exactly as sent: a proxy in front that reads them so
// must agree with the service on where each request ends.
TEST(ServiceLimits, FramingHeadersAreReadExactlyAsSent) {
  ServiceProcess service;
  const std::string head = "POST /anonymous/prepare_put HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string next = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool served;  // the request sent after it on the same connection is served
  } cases[] = {
      {"a percent-escaped chunked", head + "Transfer-Encoding: %63hunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501, false},
      {"a percent-escaped length", head + "Content-Length: %32\r\n\r\n{}", 400, false},
      {"a length with a leading zero", head + "Content-Length: 02\r\n\r\n{}", 400, true},
  };
  for (const auto& c : cases) {
    const int fd = ConnectFrom(service.Port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    const std::string bytes = c.request + next;
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    std::string reply;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      pollfd p {fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, size_t(n));
    }
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.what << ": " << reply;
    // The GET after it is served only when the request ended where its
    // length said.
    if (c.served) {
      EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << c.what << ": " << reply;
      // The two bytes were the whole body: the document was read as "{}".
      EXPECT_NE(reply.find("\\\"path\\\" must be a string"), std::string::npos) << c.what << ": " << reply;
    } else {
      EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << c.what << ": " << reply;
    }
  }
}

// A chunked body announces no length: it is refused once it passes its
// route's limit, with a 413 when it ends soon after, else by closing.
TEST(ServiceLimits, AChunkedBodyPastItsLimitIsRefused) {
  ServiceProcess service;
  const std::string head = "POST /g/receive/0f8fad5b-d9cb-469f-a165-70867728950e?filesize=1&uploaded=0&speed=0&name=a "
                           "HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunks = [](int count) {
    std::string body;
    for (int i = 0; i < count; ++i) body += "1000\r\n" + std::string(4096, 'a') + "\r\n";
    return body + "0\r\n\r\n";
  };
  struct Case {
    const char* what;
    int chunks;  // of 4 KiB; the route takes 64 KiB
    int status;  // 0: the connection ends without a reply
  } cases[] = {
      {"within the limit", 3, 200},
      {"just past it", 20, 413},
      {"far past it", 1000, 0},
  };
  for (const auto& c : cases) {
    const int fd = ConnectFrom(service.Port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    const std::string bytes = head + chunks(c.chunks);
    size_t sent = 0;
    std::string reply;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      pollfd p {fd, short(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if ((p.revents & POLLOUT) && sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += size_t(n);
      }
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, size_t(n));
    }
    ::close(fd);
    if (c.status) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.what << ": " << reply;
    } else {
      EXPECT_EQ(reply, "") << c.what;
    }
  }
}

}  // namespace
}  // namespace chunkup::testing
