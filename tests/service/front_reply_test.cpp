// Replies whose body a handler provides piece by piece, through the HTTP front
// on loopback: a short one is read before anything is sent, a long one as the
// connection takes it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "service/http/front.h"
#include "service/http/listen.h"

namespace chunkup::testing {
namespace {

using service::http::Front;
using service::http::FrontOptions;
using service::http::kReplyBlock;
using service::http::Router;

// A provider of `length` bytes of 'x' that fails at byte `failAt`.
void Provide(httplib::Response& res, size_t length, size_t failAt) {
  res.set_content_provider(length, "application/octet-stream",
                           [failAt](size_t offset, size_t wanted, httplib::DataSink& sink) {
                             // A call fails as soon as its range would reach past failAt, which
                             // ends the body. With SIZE_MAX it never fails.
                             if (offset + wanted > failAt) return false;
                             // Each call writes at most 4096 bytes, so the provider is called
                             // again at later offsets. For example, 5000 bytes can come as 4096
                             // and then 904.
                             const std::string piece(std::min(wanted, size_t(4096)), 'x');
                             return sink.write(piece.data(), piece.size());
                           });
}

class FrontReply : public ::testing::Test {
 protected:
  void SetUp() override {
    m_router.Get("/short", [](const httplib::Request&, httplib::Response& res) { Provide(res, 5000, SIZE_MAX); });
    m_router.Get("/short-broken", [](const httplib::Request&, httplib::Response& res) { Provide(res, 5000, 100); });
    m_router.Get("/long", [](const httplib::Request&, httplib::Response& res) {
      // The body is three reply blocks long, so it is too large for one block.
      Provide(res, 3 * kReplyBlock, SIZE_MAX);
    });
    FrontOptions options;
    options.handlerThreads = 2;
    m_front = std::make_unique<Front>(m_router, options, service::http::FrontHooks{});
    // Port 0 lets the system pick a free port and stores it in m_port, which the tests' clients
    // use.
    const int fd = service::http::Listen("127.0.0.1", 0, 16, &m_port);
    ASSERT_GE(fd, 0);
    // Run blocks on its own thread, serving fd until Stop is called; its error text is dropped.
    m_thread = std::thread([this, fd] {
      std::string error;
      m_front->Run(fd, &error);
    });
  }
  void TearDown() override {
    // Stop must come before join, or join would wait on a Run that never returns. Both steps are
    // guarded because SetUp may have stopped early.
    if (m_front) m_front->Stop();
    if (m_thread.joinable()) m_thread.join();
  }
  Router m_router;
  std::unique_ptr<Front> m_front;
  std::thread m_thread;
  int m_port = 0;
};

TEST_F(FrontReply, AProvidedBodyArrivesWholeShortOrLong) {
  httplib::Client client("127.0.0.1", m_port);
  for (const auto& [path, length] : {std::pair{"/short", size_t(5000)}, std::pair{"/long", 3 * kReplyBlock}}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, std::string(length, 'x')) << path;
  }
}

TEST_F(FrontReply, AShortBodyThatCannotBeReadAnswers500AndKeepsTheConnection) {
  httplib::Client client("127.0.0.1", m_port);
  // Keep-alive makes the second Get reuse the connection, so its 200 shows the 500 did not close
  // it.
  client.set_keep_alive(true);
  auto res = client.Get("/short-broken");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("cannot read"), std::string::npos) << res->body;
  res = client.Get("/short");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 5000u);
}

}  // namespace
}  // namespace chunkup::testing
