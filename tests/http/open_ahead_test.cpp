// A connection opened ahead (Connections::OpenAhead) against a bare
// listener that counts the connections it accepts: the next request over
// the same Connections goes over it when it can, and succeeds on a
// connection of its own when it cannot.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/connections.h"
#include "http/transport.h"

namespace chunkup::testing {
namespace {

using namespace std::chrono_literals;

// Accepts on 127.0.0.1; the first `closeFirst` connections are closed at
// once, unread, as a server that stopped waiting for a request would; every
// later one is answered 200 with "{}" for each request, and kept open.
class CountingListener {
 public:
  explicit CountingListener(int closeFirst) : m_closeFirst(closeFirst) {
    m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_socket, 8) != 0 || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Loop(); });
  }
  ~CountingListener() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (int client : m_clients) ::close(client);
    if (m_socket >= 0) ::close(m_socket);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/x"; }
  int accepted() const { return m_accepted.load(); }
  int closedUnread() const { return m_closedUnread.load(); }

 private:
  void Loop() {
    const auto end = std::chrono::steady_clock::now() + 20s;  // bounded, whatever the test does
    std::vector<std::string> pending;
    while (!m_stop && std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> fds{{m_socket, POLLIN, 0}};
      for (int client : m_clients) fds.push_back({client, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int client = ::accept(m_socket, nullptr, nullptr);
        if (client >= 0) {
          if (m_accepted.fetch_add(1) < m_closeFirst) {
            ::close(client);
            ++m_closedUnread;
          } else {
            m_clients.push_back(client);
            pending.emplace_back();
          }
        }
      }
      for (size_t i = 0; i < m_clients.size(); ++i) {
        if (!(fds[i + 1].revents & POLLIN)) continue;
        char bytes[4096];
        const ssize_t got = ::recv(m_clients[i], bytes, sizeof bytes, 0);
        if (got <= 0) continue;
        pending[i].append(bytes, static_cast<size_t>(got));
        // The tests' requests are small: a head, and a body whose length it gives.
        const size_t headEnd = pending[i].find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        const size_t at = pending[i].find("Content-Length: ");
        const size_t bodyLength = at == std::string::npos ? 0 : std::stoul(pending[i].substr(at + 16));
        if (pending[i].size() < headEnd + 4 + bodyLength) continue;
        pending[i].clear();
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        (void)::send(m_clients[i], reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  }

  const int m_closeFirst;
  int m_socket = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_closedUnread{0};
  std::vector<int> m_clients;  // the thread's until it is joined
  std::thread m_thread;
};

template <typename Predicate>
bool Within(std::chrono::milliseconds limit, Predicate done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(OpenAhead, TheNextRequestUsesItWhenItCanAndSucceedsWhenItCannot) {
  struct Case {
    const char* name;
    int closeFirst;      // the listener closes this many connections unread
    bool elsewhere;      // opened ahead to another listener than the request's
    int accepted;        // connections the request's listener then counts
  };
  const Case cases[] = {
      {"used by the request", 0, false, 1},
      {"closed by the server before the request", 1, false, 2},
      {"opened to another address", 0, true, 1},
  };
  for (const Case& c : cases) {
    CountingListener listener(c.closeFirst);
    CountingListener other(0);
    Connections connections;
    const UseConnections use(connections);
    connections.OpenAhead((c.elsewhere ? other : listener).Url().c_str());
    CountingListener& opened = c.elsewhere ? other : listener;
    ASSERT_TRUE(Within(5s, [&] {
      connections.OpenAheadStep();
      return opened.accepted() == 1 && opened.closedUnread() == c.closeFirst;
    })) << c.name;
    std::this_thread::sleep_for(20ms);  // a close reaches this end

    Json::Value reply;
    const HttpResult result = PostJsonRequest(listener.Url().c_str(), reply, Json::Value(Json::objectValue));
    EXPECT_EQ(result.code, CURLE_OK) << c.name;
    EXPECT_EQ(result.status, 200) << c.name;
    EXPECT_GT(result.replyWaitMs, 0u) << c.name;
    EXPECT_EQ(listener.accepted(), c.accepted) << c.name;
    // A second request reuses the connection the first one went over.
    EXPECT_EQ(PostJsonRequest(listener.Url().c_str(), reply, Json::Value(Json::objectValue)).status, 200) << c.name;
    EXPECT_EQ(listener.accepted(), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace chunkup::testing
