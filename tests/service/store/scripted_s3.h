// A hand-written HTTP server on loopback that answers as a test scripts it:
// for the answers no real S3 store sends on demand (a 5xx, a refusal, a
// short range, a listing that never ends, a connection closed unanswered).
// Requests are read whole (head and Content-Length body) and answered in
// turn on a kept-alive connection; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace chunkup::testing {

struct ScriptedRequest {
  std::string method, target, head, body;
};

class ScriptedS3 {
 public:
  // The raw answer to send (status line, headers, body), or "" to close the
  // connection without one.
  using Script = std::function<std::string(const ScriptedRequest&)>;

  explicit ScriptedS3(Script script) : m_script(std::move(script)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(m_listener, 16) == 0 && ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~ScriptedS3() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
  }

  std::string Url(const std::string& bucketAndPrefix = "bucket") const {
    return "s3:http://127.0.0.1:" + std::to_string(m_port) + "/" + bucketAndPrefix;
  }
  std::vector<ScriptedRequest> Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }

  static std::string Answer(int status, const std::string& body = "", const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
  }
  static std::string Error(int status, const std::string& code) {
    return Answer(status, "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code></Error>");
  }

 private:
  void Serve() {
    std::vector<std::thread> connections;
    while (!m_stop) {
      pollfd p{m_listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections.emplace_back([this, fd] { Converse(fd); });
    }
    for (auto& t : connections) t.join();
  }

  // Reads until `more` bytes are in `buffer` past `have`; false on close,
  // error, the server stopping, or 10 s without progress.
  bool ReadSome(int fd, std::string& buffer) {
    for (int waited = 0; waited < 10000 && !m_stop; waited += 50) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, size_t(n));
      return true;
    }
    return false;
  }

  void Converse(int fd) {
    std::string buffer;
    while (!m_stop) {
      size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
        if (buffer.size() > 65536 || !ReadSome(fd, buffer)) return (void)::close(fd);
      ScriptedRequest request;
      request.head = buffer.substr(0, headEnd + 4);
      buffer.erase(0, headEnd + 4);
      request.method = request.head.substr(0, request.head.find(' '));
      const size_t targetStart = request.method.size() + 1;
      request.target = request.head.substr(targetStart, request.head.find(' ', targetStart) - targetStart);
      size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "})
        if (size_t at = request.head.find(name); at != std::string::npos) length = std::stoul(request.head.substr(at + 16));
      if (request.head.find("100-continue") != std::string::npos) {
        const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
        ::send(fd, go.data(), go.size(), MSG_NOSIGNAL);
      }
      while (buffer.size() < length)
        if (!ReadSome(fd, buffer)) return (void)::close(fd);
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      std::string answer = m_script(request);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
      }
      if (answer.empty()) return (void)::close(fd);
      if (request.method == "HEAD") {
        // A HEAD answer's headers say the length; its body is not sent.
        const size_t end = answer.find("\r\n\r\n");
        if (end != std::string::npos) answer.resize(end + 4);
      }
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size())) return (void)::close(fd);
    }
    ::close(fd);
  }

  Script m_script;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<ScriptedRequest> m_requests;
};

}  // namespace chunkup::testing
