// How the library ends a request of its own accord: a PUT whose body has
// arrived and whose answer does not come, and any request once the task is
// cancelled. A slow body must never count as a missing answer. The answer
// wait is shortened for these tests; the bounds are between a hang and a
// return, not speed targets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/cancel_watch.h"
#include "http/curl_request.h"
#include "http/transport.h"
#include "tests/http/env_guard.h"
#include "tests/http/loopback_server.h"
#include "tests/http/test_callback.h"

namespace chunkup {
namespace {

using testing::CannedReply;
using testing::EnvGuard;
using testing::HttpReply;
using testing::LoopbackServer;
using testing::TestCallback;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint64_t kShortAnswerWaitMs = 500;

struct Ended {
  int code;
  int status;
  double seconds;
};

Ended Put(const std::string& url, const std::string& data, ITskCallBack* callback) {
  UploadSource source;
  source.data = data.data();
  source.remaining = static_cast<uint32_t>(data.size());
  source.callback = callback;
  std::unique_ptr<const char*[], void (*)(HeaderList)> headers(
      MakeHeaderList(kContentTypeHeader, kNoExpectHeader, kKeepAliveHeader), FreeHeaderList);
  ByteBuffer body, headerText;
  const auto start = Clock::now();
  const int code = PerformPut(SystemPlatform(), headers.get(), body, url.c_str(), source, headerText);
  return {code, ParseHttpStatus(headerText.data(), headerText.data() + headerText.size()),
          std::chrono::duration<double>(Clock::now() - start).count()};
}

// A server with a small receive buffer that reads a request's body a little
// at a time, then answers 200: a body still on its way, slowly.
class SlowReader {
 public:
  SlowReader(size_t bytesPerStep, milliseconds step) : m_bytesPerStep(bytesPerStep), m_step(step) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 8192;  // inherited by the accepted socket: the client's bytes wait on its side
    ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listener, 1) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no listener");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~SlowReader() {
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/chunks/slow"; }
  size_t BodyBytes() const { return m_body; }

 private:
  void Serve() {
    const int socket = ::accept(m_listener, nullptr, nullptr);
    if (socket < 0) return;
    timeval limit{30, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string received;
    size_t headEnd = std::string::npos, wanted = 0;
    char buffer[65536];
    while (headEnd == std::string::npos || received.size() - headEnd < wanted) {
      const size_t room = headEnd == std::string::npos ? 1 : std::min(m_bytesPerStep, sizeof buffer);
      const ssize_t n = ::recv(socket, buffer, room, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
        headEnd += 4;
        const size_t at = received.find("Content-Length: ");
        wanted = at == std::string::npos ? 0 : std::strtoull(received.c_str() + at + 16, nullptr, 10);
      } else if (headEnd != std::string::npos) {
        std::this_thread::sleep_for(m_step);
      }
    }
    m_body = headEnd == std::string::npos ? 0 : received.size() - headEnd;
    const std::string reply = HttpReply(200, "OK", "{}");
    (void)::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(socket);
  }

  const size_t m_bytesPerStep;
  const milliseconds m_step;
  int m_listener = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
  size_t m_body = 0;  // read after the thread has ended
};

class RequestEnd : public ::testing::Test {
 protected:
  void SetUp() override { SetAnswerWaitMsForTesting(kShortAnswerWaitMs); }
  void TearDown() override { SetAnswerWaitMsForTesting(0); }
  EnvGuard m_noSpeedLimit{"CURL_UPLOAD_SPEEDLIMIT", std::nullopt};
};

// The answer wait starts once the body has arrived: a silent service (with
// or without an interim 100 first) ends the PUT as timed out soon after;
// before, only the 300 s no-progress limit did.
TEST_F(RequestEnd, PutWhoseAnswerNeverComesTimesOut) {
  const std::string kinds[] = {"", "HTTP/1.1 100 Continue\r\n\r\n"};
  for (const std::string& first : kinds) {
    SCOPED_TRACE(first.empty() ? "silent" : "100 Continue, then silent");
    LoopbackServer server(CannedReply{first, /*silent=*/true});
    const Ended ended = Put(server.Url("/chunks/held"), std::string(256 * 1024, 'a'), nullptr);
    EXPECT_EQ(ended.code, kTransferTimedOut);
    EXPECT_GE(ended.seconds, kShortAnswerWaitMs / 1000.0);
    EXPECT_LT(ended.seconds, 5.0);
  }
}

// A body that the service takes slowly, for longer than the answer wait, is
// never cut: the wait starts only once the last byte is acknowledged.
TEST_F(RequestEnd, SlowBodyIsNeverTakenForAMissingAnswer) {
  const std::string data(512 * 1024, 's');
  SlowReader server(8192, milliseconds(30));  // about 2 s for the body
  const Ended ended = Put(server.Url(), data, nullptr);
  EXPECT_EQ(ended.code, kTransferCompleted);
  EXPECT_EQ(ended.status, 200);
  EXPECT_GT(ended.seconds, 2.0 * kShortAnswerWaitMs / 1000.0);  // it did outlast the wait
  EXPECT_EQ(server.BodyBytes(), data.size());
}

// A cancel ends a request that runs when it comes, and one that starts after
// it gets only the grace; the answer wait is kept long here, so only the
// cancel can end them.
TEST(RequestEndOnCancel, EveryRequestEndsSoonAfterACancel) {
  enum class Kind { kPostRunning, kPostAfter, kPutRunning, kPutCallback };
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {{"POST running at the cancel", Kind::kPostRunning},
               {"POST started after the cancel", Kind::kPostAfter},
               {"PUT awaiting its answer at the cancel", Kind::kPutRunning},
               {"PUT whose callback cancels while it awaits its answer", Kind::kPutCallback}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(CannedReply{"", /*silent=*/true});
    CancelWatch watch;
    const CancelWatchScope scope(&watch);
    std::atomic<bool> callbackCancels{false};
    struct : ITskCallBack {
      std::atomic<bool>* cancels = nullptr;
      int32_t OnProgress(int32_t) override { return 0; }
      bool IsCancelled() override { return cancels->load(); }
    } callback;
    callback.cancels = &callbackCancels;
    if (c.kind == Kind::kPostAfter) watch.Cancel();
    std::thread canceller([&] {
      if (c.kind == Kind::kPostAfter) return;
      server.WaitForRequests(1);
      std::this_thread::sleep_for(milliseconds(300));
      if (c.kind == Kind::kPutCallback) callbackCancels = true;
      else watch.Cancel();
    });
    const auto start = Clock::now();
    int code = 0;
    if (c.kind == Kind::kPostRunning || c.kind == Kind::kPostAfter) {
      ByteBuffer reply;
      code = PostRequest(SystemPlatform(), server.Url("/anonymous/commit_put").c_str(), "{}", reply).code;
    } else {
      code = Put(server.Url("/chunks/held"), std::string(64 * 1024, 'c'), &callback).code;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    canceller.join();
    EXPECT_NE(code, kTransferCompleted);
    // The cancel comes 0.3 s in; libcurl looks at least once a second.
    EXPECT_LT(seconds, 2.5);
  }
}

}  // namespace
}  // namespace chunkup
