// What the multi-instance tests start besides the service: the nginx
// balancer (scripts/engines/nginx.sh), a private PostgreSQL server
// (scripts/engines/postgres.sh), a cut-able TCP relay in front of the S3
// store, and a look at the objects the S3 store holds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace chunkup::testing {

// A port nothing listens on at the moment.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct CommandResult {
  int status = -1;  // exit status; 124 when `timeout` stopped it
  std::string output;  // stdout and stderr together
};
// Runs a shell command line, stopped after seconds.
inline CommandResult RunCommand(const std::string& line, int seconds) {
  CommandResult r;
  const std::string bounded = "timeout -k 5 " + std::to_string(seconds) + " " + line + " 2>&1";
  FILE* pipe = ::popen(bounded.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.output.append(buffer, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string Script(const std::string& name) { return std::string(CHUNKUP_SOURCE_DIR) + "/scripts/engines/" + name; }

// nginx in front of upstreams ("127.0.0.1:PORT"), connecting to them from 127.0.0.2.
class Balancer {
 public:
  explicit Balancer(int port) : m_port(port) {}
  ~Balancer() { RunCommand("bash " + Script("nginx.sh") + " down " + m_dir.PathOf("nginx"), 30); }
  void Up(const std::vector<std::string>& upstreams) {
    std::string line = "bash " + Script("nginx.sh") + " up " + m_dir.PathOf("nginx") + " " + std::to_string(m_port);
    for (const auto& u : upstreams) line += " " + u;
    const CommandResult r = RunCommand(line, 60);
    if (r.status != 0) throw std::runtime_error("nginx.sh up failed: " + r.output);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  static bool Installed() { return RunCommand("sh -c 'command -v nginx || test -x /usr/sbin/nginx'", 10).status == 0; }

 private:
  TempDir m_dir;
  int m_port;
};

// A PostgreSQL server of the test's own, so that restarting it disturbs no
// other test.
class PrivatePostgres {
 public:
  PrivatePostgres() : m_port(FreePort()) { Up(); }
  ~PrivatePostgres() { Down(); }
  void Up() {
    const CommandResult r = RunCommand("bash " + Script("postgres.sh") + " up " + m_dir.PathOf("pg") + " " +
                                       std::to_string(m_port), 90);
    if (r.status != 0) throw std::runtime_error("postgres.sh up failed: " + r.output);
  }
  void Down() { RunCommand("bash " + Script("postgres.sh") + " down " + m_dir.PathOf("pg"), 60); }
  std::string Url() const { return "postgresql://postgres@127.0.0.1:" + std::to_string(m_port) + "/postgres"; }

 private:
  TempDir m_dir;
  int m_port;
};

// Relays TCP connections from a loopback port to the S3 store. Cut() closes
// every relayed connection and refuses new ones, as a stopped store would;
// Open() listens again on the same port (kept bound meanwhile: a closed
// socket's port is not free while its connections wind down).
class Relay {
 public:
  explicit Relay(int targetPort) : m_target(targetPort), m_port(FreePort()) {
    // Bound to a port named, not to port 0: only then does Linux keep the
    // port bound across Cut().
    // Close-on-exec, as every socket here: a service started meanwhile must
    // not hold the port open past Cut().
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(m_port);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 64) != 0) {
      ::close(m_listen);
      throw std::runtime_error(std::string("the relay cannot listen: ") + std::strerror(errno));
    }
    m_accepter = std::thread([this] { Accept(); });
  }
  ~Relay() {
    m_closing = true;
    m_accepter.join();
    JoinPumps();
    ::close(m_listen);
  }
  int Port() const { return m_port; }
  void Cut() {
    m_open = false;
    ::shutdown(m_listen, SHUT_RDWR);  // Linux: stops listening, keeps the port bound
    JoinPumps();
  }
  void Open() {
    if (::listen(m_listen, 64) != 0) throw std::runtime_error(std::string("the relay cannot listen again: ") + std::strerror(errno));
    m_open = true;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
  }
  static void Reset(int fd) {
    linger lg {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
  }
  void JoinPumps() {
    std::vector<std::thread> pumps;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      pumps.swap(m_pumps);
    }
    for (auto& t : pumps) t.join();
  }
  void Accept() {
    while (!m_closing) {
      if (!m_open) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p {m_listen, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (!m_open) {
        Reset(client);
        continue;
      }
      std::lock_guard<std::mutex> lock(m_lock);
      m_pumps.emplace_back([this, client] { Pump(client); });
    }
  }
  void Pump(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(m_target);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buffer[65536];
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      bool open = true;
      while (open && m_open && !m_closing) {
        if (::poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!p[i].revents) continue;
          const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
          open = n > 0 && ::send(p[1 - i].fd, buffer, size_t(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    // Closed as a store that stops closes them.
    ::close(server);
    ::close(client);
  }

  int m_target;
  int m_port;
  int m_listen = -1;
  std::atomic<bool> m_open {true}, m_closing {false};
  std::thread m_accepter;
  std::mutex m_lock;
  std::vector<std::thread> m_pumps;
};

// The S3 side of a --chunks URL "s3:http://HOST:PORT/BUCKET/PREFIX".
struct S3Place {
  std::string endpoint, bucket, prefix;  // prefix without a trailing "/"
  static S3Place Of(const std::string& chunksUrl) {
    S3Place p;
    const std::string url = chunksUrl.substr(3);
    const size_t path = url.find('/', url.find("://") + 3);
    p.endpoint = url.substr(0, path);
    const std::string rest = url.substr(path + 1);
    p.bucket = rest.substr(0, rest.find('/'));
    p.prefix = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
    return p;
  }
};

inline size_t KeepBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The names of the objects under place's prefix (at most 1000), read with the
// test keys; throws when the store does not answer.
inline std::set<std::string> ObjectNames(const S3Place& place) {
  // SigV4 signs the query as escaped: "/" as %2F.
  const std::string url = place.endpoint + "/" + place.bucket + "?list-type=2&prefix=" + place.prefix + "%2F";
  CURL* curl = curl_easy_init();
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(curl, CURLOPT_USERNAME, std::getenv("AWS_ACCESS_KEY_ID"));
  curl_easy_setopt(curl, CURLOPT_PASSWORD, std::getenv("AWS_SECRET_ACCESS_KEY"));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  long status = 0;
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK || status != 200) throw std::runtime_error("cannot list " + url + ": " + body);
  std::set<std::string> names;
  for (size_t at = 0; (at = body.find("<Key>", at)) != std::string::npos;) {
    const size_t end = body.find("</Key>", at);
    const std::string key = body.substr(at + 5, end - at - 5);
    names.insert(key.substr(key.rfind('/') + 1));
    at = end;
  }
  return names;
}

}  // namespace chunkup::testing
