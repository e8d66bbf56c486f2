// The opt-in request log: what a line says, that the address keeps no query,
// that lines from many threads stay whole, and that nothing is written
// unless a log was asked for.
#include "http/request_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/transport.h"
#include "protocol/json_wire.h"
#include "tests/http/env_guard.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace chunkup {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Reads the whole file as raw bytes. It is called only after every writer thread has been joined,
// so all the lines are already in the file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}


TEST(RequestLog, LineFormat) {
  struct Case {
    RequestRecord record;
    int64_t unixMs;
    std::string line;
  };
  // The first record covers a full, successful request. Its address carries a query and a
  // fragment, and neither may appear in the logged line.
  RequestRecord put;
  put.method = "PUT";
  put.url = "http://store.example/chunks/k?token=secret#x";
  put.status = 200;
  put.sent = 4194304;
  put.received = 2;
  put.ms = 35;
  // A reply is logged only when the status is 400 or more, so this text must not show up in the
  // first expected line.
  put.reply = "not logged below 400";
  RequestRecord refused = put;
  refused.method = "POST";
  refused.url = "http://h/a b\"c";
  refused.status = 503;
  // The reply is escaped and cut. Its JSON part is 21 characters, so the 300-character cut keeps
  // 279 of the x's and then adds "...". The newline shows as \n and each quote as \".
  refused.reply = "{\"error\":\"disk\nfull\"}" + std::string(400, 'x');
  // A failed request has no status. Its line puts the quoted error where the status would go, and
  // the counts left at their defaults show as zero.
  RequestRecord failed;
  failed.method = "POST";
  failed.url = "https://h/anonymous/prepare_put";
  failed.error = "Couldn't connect to server: Failed to connect";
  const Case cases[] = {
      {put, 0,
       "1970-01-01T00:00:00.000Z task=7 attempt=2 PUT http://store.example/chunks/k status=200 sent=4194304 "
       "received=2 ms=35\n"},
      {refused, 1781200201234,
       "2026-06-11T17:50:01.234Z task=7 attempt=2 POST http://h/a%20b%22c status=503 sent=4194304 received=2 ms=35 "
       "reply=\"{\\\"error\\\":\\\"disk\\nfull\\\"}" +
           std::string(300 - 21, 'x') + "...\"\n"},
      {failed, 0,
       "1970-01-01T00:00:00.000Z task=7 attempt=2 POST https://h/anonymous/prepare_put error=\"Couldn't connect to "
       "server: Failed to connect\" sent=0 received=0 ms=0\n"},
  };
  // Task 7 and attempt 2 come from the caller and are not read from the record. The last argument
  // is the time in Unix milliseconds, and zero prints as the epoch.
  for (const auto& c : cases) EXPECT_EQ(FormatRequestLine(c.record, 7, 2, c.unixMs), c.line);
}

// The address keeps neither its query nor a user name and password: the log
// may be attached to a bug report.
TEST(RequestLog, AddressLosesItsUserInfoAndQuery) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"http://user:password@h/chunks/k", "http://h/chunks/k"},
      {"https://user:password@h:8443/chunks/k?token=t", "https://h:8443/chunks/k"},
      {"http://user@h/x", "http://h/x"},
      {"http://user:p%40ss@h", "http://h"},
      {"HTTP://u:p@h?q=1", "HTTP://h"},
      {"http://u:p@h#frag", "http://h"},
      {"http://a@b@h/x", "http://h/x"},  // everything up to the last @ of the host part
      {"u:p@h/x", "h/x"},                 // no scheme: libcurl reads it as http
      {"http://h/a@b", "http://h/a@b"},   // an @ in the path is no user name
      {"http://h/x?to=a@b", "http://h/x"},
      {"http://h:80/x", "http://h:80/x"},
  };
  // Only the address changes from case to case, so the rest of the expected line can be fixed
  // around it.
  for (const Case& c : cases) {
    RequestRecord record;
    record.method = "PUT";
    record.url = c.url;
    record.status = 200;
    EXPECT_EQ(FormatRequestLine(record, 1, 1, 0),
              std::string("1970-01-01T00:00:00.000Z task=1 attempt=1 PUT ") + c.logged +
                  " status=200 sent=0 received=0 ms=0\n")
        << c.url;
  }
}

// Real requests through the transport, to a port where nothing listens.
TEST(RequestLog, TransportLogsEachRequestOnce) {
  TempDir dir;
  const std::string logPath = dir.PathOf("requests.log");
  // No server listens on this port, so every request fails to connect and every line carries the
  // same error. The query part must never reach the log.
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) +
                          "/anonymous/prepare_put?token=secret";
  Platform& platform = SystemPlatform();
  {
    // Not asked for: no file at all.
    EnvGuard unset("CHUNKUP_LOG", std::nullopt);
    // With the variable unset the target is disabled, and a request made under it must leave no
    // file behind.
    const RequestLogTarget off = RequestLogTarget::FromEnvironment(platform, 1);
    EXPECT_FALSE(off.enabled);
    const RequestLogScope scope(&off);
    Json::Value reply;
    PostJsonRequest(SystemPlatform(), url.c_str(), reply, Json::Value());
    EXPECT_FALSE(std::filesystem::exists(logPath));
  }
  EnvGuard set("CHUNKUP_LOG", logPath);
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  std::vector<RequestLogTarget> targets;
  // Each thread gets its own target, with task numbers 10 to 13, so any line can be traced back to
  // the thread that wrote it.
  for (int t = 0; t < kThreads; ++t) targets.push_back(RequestLogTarget::FromEnvironment(platform, 10 + t));
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const RequestLogScope scope(&targets[t]);
      for (int i = 0; i < kEach; ++i) {
        // This scope supplies the attempt number, which runs 1 to 15 in turn within a thread.
        const RequestAttemptScope attempt(i + 1);
        Json::Value reply;
        PostJsonRequest(SystemPlatform(), url.c_str(), reply, Json::Value());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream lines(ReadAll(logPath));
  std::string line;
  std::vector<int> perTask(kThreads);
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    const size_t task = line.find(" task=");
    ASSERT_NE(task, std::string::npos) << line;
    // stoi reads only the digits after "task=" and stops at the following space.
    const int t = std::stoi(line.substr(task + 6)) - 10;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Expecting attempt perTask+1 checks that each task's lines appear in the order they were
    // made. A torn or interleaved line would fail this search.
    const std::string rest = " attempt=" + std::to_string(perTask[t] + 1) + " POST " + url.substr(0, url.find('?')) +
                             " error=\"Couldn't connect to server";
    EXPECT_NE(line.find(rest), std::string::npos) << line;
    ++perTask[t];
  }
  // Each thread's 15 requests must have produced exactly 15 lines, with none lost and none
  // doubled.
  for (int count : perTask) EXPECT_EQ(count, kEach);
}

}  // namespace
}  // namespace chunkup
