/*
 * Implements the loopback test server. An acceptor thread polls the listening socket and starts
 * one thread per connection. Each connection thread reads a request head and a body bounded by
 * Content-Length, records the request under m_lock, then sends the handler's canned reply. The
 * request list and the m_heads and m_finished counters are guarded by m_lock, and m_changed wakes
 * the Wait methods. Every loop rechecks m_stop and a per-connection deadline at least every 50 ms.
 */
#include "tests/http/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

namespace chunkup::testing {

namespace {

using Clock = std::chrono::steady_clock;

// How long one connection may take in all; longer than any request of the
// transport (30 s) so the client always gives up first.
constexpr auto kConnectionLimit = std::chrono::seconds(40);

// ASCII-only lowering, independent of locale, so header names compare case-insensitively.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Waits for the socket to become readable until the stop flag or the deadline.
bool WaitReadable(int socket, const std::atomic<bool>& stop, Clock::time_point deadline) {
  while (!stop && Clock::now() < deadline) {
    pollfd entry{socket, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop or a passed deadline goes unseen. EINTR just polls
    // again; any other error returns false.
    int ready = ::poll(&entry, 1, 50);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

// False when the client went away, the server stops or the deadline passed
// before every byte was sent.
bool SendAll(int socket, const char* bytes, size_t size, const std::atomic<bool>& stop, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < size) {
    if (stop || Clock::now() >= deadline) return false;
    pollfd entry{socket, POLLOUT, 0};
    // Waiting for POLLOUT first keeps a full send buffer from blocking past the stop flag or the
    // deadline.
    if (::poll(&entry, 1, 50) <= 0) continue;
    // MSG_NOSIGNAL makes a closed peer show up as an error return rather than a SIGPIPE.
    ssize_t n = ::send(socket, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return false;  // the client went away
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Sleeps `pause` in short steps, so a stopping server is not held up.
bool PauseFor(std::chrono::milliseconds pause, const std::atomic<bool>& stop, Clock::time_point deadline) {
  // The end is capped at the deadline, so a 100 ms pause with 30 ms left stops after 30 ms and
  // returns false.
  const Clock::time_point end = std::min(Clock::now() + pause, deadline);
  while (Clock::now() < end) {
    if (stop) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(50)));
  }
  // True only when the whole pause ran with no stop and the deadline still ahead.
  return !stop && Clock::now() < deadline;
}

void SendReply(int socket, const CannedReply& reply, const std::atomic<bool>& stop, Clock::time_point deadline) {
  bool going = true;
  if (reply.pace.count() > 0) {
    // One byte per send, with a pause between bytes but none after the last. Three bytes at a 10
    // ms pace give two pauses.
    for (size_t i = 0; going && i < reply.bytes.size(); ++i) {
      going = SendAll(socket, reply.bytes.data() + i, 1, stop, deadline) &&
              (i + 1 == reply.bytes.size() || PauseFor(reply.pace, stop, deadline));
    }
  } else {
    going = SendAll(socket, reply.bytes.data(), reply.bytes.size(), stop, deadline);
  }
  // Repeats until a send fails: the client left, the server stops, or the deadline passed.
  while (going && !reply.endless.empty()) {
    going = SendAll(socket, reply.endless.data(), reply.endless.size(), stop, deadline);
  }
}

}  // namespace

std::string CapturedRequest::RequestLine() const { return head.substr(0, head.find("\r\n")); }

std::vector<std::string> CapturedRequest::HeaderLines() const {
  std::vector<std::string> lines;
  // Scanning starts after the request line. An empty line (next == at) is the blank line that ends
  // the head.
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    at += 2;
    size_t next = head.find("\r\n", at);
    if (next == std::string::npos || next == at) break;
    lines.push_back(head.substr(at, next - at));
    at = next;
  }
  return lines;
}

std::vector<std::string> CapturedRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const std::string& line : HeaderLines()) names.push_back(line.substr(0, line.find(':')));
  return names;
}

std::string CapturedRequest::Header(const std::string& name) const {
  for (const std::string& line : HeaderLines()) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || Lower(line.substr(0, colon)) != Lower(name)) continue;
    // Only leading spaces are skipped. "Content-Length:  12" gives "12".
    size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

bool CapturedRequest::HasHeader(const std::string& name) const {
  for (const std::string& line : HeaderLines()) {
    if (Lower(line.substr(0, line.find(':'))) == Lower(name)) return true;
  }
  return false;
}

std::string HttpReply(int status, const std::string& reason, const std::string& body) {
  // Connection: close matches the server closing every connection after its one reply.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

LoopbackServer::LoopbackServer(CannedReply reply)
    : LoopbackServer([reply](const CapturedRequest&) { return reply; }) {}

LoopbackServer::LoopbackServer(Handler handler) : m_handler(std::move(handler)) {
  m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (m_listener < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into m_port.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener, 64) != 0 ||
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(m_listener);
    // The listener is closed before throwing because the destructor does not run for a constructor
    // that throws.
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  m_port = ntohs(address.sin_port);
  // Started last, once m_port and m_listener are set, since AcceptLoop reads the listener.
  m_acceptor = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  m_stop = true;
  // Joining the acceptor before the swap means no connection thread can be appended after the
  // vector is taken.
  m_acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    connections.swap(m_connections);
  }
  for (std::thread& connection : connections) connection.join();
  ::close(m_listener);
}

std::string LoopbackServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<CapturedRequest> LoopbackServer::Requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

bool LoopbackServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(m_lock);
  // With a predicate, wait_for returns the predicate's final value, so false means the count was
  // not reached within the limit.
  return m_changed.wait_for(guard, limit, [&] { return m_finished >= count; });
}

bool LoopbackServer::WaitForHeads(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, limit, [&] { return m_heads >= count; });
}

void LoopbackServer::AcceptLoop() {
  while (!m_stop) {
    pollfd entry{m_listener, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    int socket = ::accept(m_listener, nullptr, nullptr);
    if (socket < 0) continue;
    std::lock_guard<std::mutex> guard(m_lock);
    // Added under m_lock because the destructor swaps this vector out under the same lock.
    m_connections.emplace_back([this, socket] { Serve(socket); });
  }
}

void LoopbackServer::Serve(int socket) {
  const Clock::time_point deadline = Clock::now() + kConnectionLimit;
  CapturedRequest request;
  std::string received;
  size_t headEnd = std::string::npos;
  size_t wanted = 0;
  bool clientClosed = false;
  size_t index = 0;
  char buffer[65536];

  auto readEnough = [&] {
    // Stops reading once this many body bytes have arrived. The default SIZE_MAX is never reached.
    return headEnd != std::string::npos && received.size() - headEnd >= m_bodyReadLimit.load();
  };
  while (!request.complete && !clientClosed && !readEnough() && WaitReadable(socket, m_stop, deadline)) {
    ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      clientClosed = true;
      break;
    }
    received.append(buffer, static_cast<size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = received.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      headEnd += 4;
      request.head = received.substr(0, headEnd);
      // A missing or unparsable Content-Length yields 0, so the request is complete as soon as its
      // head arrives.
      wanted = std::strtoull(request.Header("Content-Length").c_str(), nullptr, 10);
      std::lock_guard<std::mutex> guard(m_lock);
      // Pushed once, when the head completes. The index lets later body reads replace the same
      // entry, and m_heads feeds WaitForHeads.
      index = m_requests.size();
      m_requests.push_back(request);
      ++m_heads;
      m_changed.notify_all();
    }
    // The body is capped at Content-Length, so bytes past it are dropped.
    request.body = received.substr(headEnd, wanted);
    // With wanted = 10 and 4 body bytes read, this is false and the loop reads again.
    request.complete = received.size() - headEnd >= wanted;
    std::lock_guard<std::mutex> guard(m_lock);
    m_requests[index] = request;
  }

  if (headEnd == std::string::npos) {
    // The connection ended before a whole head arrived; nothing to answer.
    ::close(socket);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Counts every connection whose head arrived, complete or not. This is what WaitForRequests
    // waits on.
    ++m_finished;
    m_changed.notify_all();
  }

  // When the client already closed, the handler is not called and the empty reply sends nothing.
  CannedReply reply = clientClosed ? CannedReply{} : m_handler(request);
  if (reply.silent) {
    // Hold the connection open without a word until the client gives up.
    bool going = SendAll(socket, reply.bytes.data(), reply.bytes.size(), m_stop, deadline);
    // Incoming bytes are read and discarded until the client closes, an error occurs, the server
    // stops or the deadline passes.
    while (going && WaitReadable(socket, m_stop, deadline)) {
      ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  } else {
    SendReply(socket, reply, m_stop, deadline);
  }
  ::shutdown(socket, SHUT_WR);
  ::close(socket);
}

}  // namespace chunkup::testing
