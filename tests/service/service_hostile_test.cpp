// Requests an attacker on the network would send: each must get a clear
// answer and leave the service serving everyone else, holding nothing.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/service/service_test_util.h"

namespace chunkup::testing {
namespace {

// CPU seconds the process has used so far (user and system).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::istringstream lines(headers);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      std::string value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value;
    }
  }
  return "";
}

TEST(ServiceHostile, RangesAreCheckedAgainstTheFileAndNeverStopTheService) {
  ServiceProcess service;
  const std::string small = MakeBytes(1000, 41);
  const std::string large = MakeBytes(kChunk + 1000, 42);
  const std::string smallUrl = UploadWhole(service, "small.bin", small);
  const std::string largeUrl = UploadWhole(service, "large.bin", large);
  ASSERT_FALSE(smallUrl.empty());
  ASSERT_FALSE(largeUrl.empty());

  constexpr int64_t kWhole = -1;
  struct Case {
    const char* range;
    bool large;
    long status;
    int64_t first;  // kWhole: the whole file; else the bytes first..last
    int64_t last;
    const char* contentRange;  // "" when none is expected
  } cases[] = {
      {"bytes=5000-6000", false, 416, 0, 0, "bytes */1000"},
      {"bytes=1000-1000", false, 416, 0, 0, "bytes */1000"},
      {"bytes=1000-", false, 416, 0, 0, "bytes */1000"},
      {"bytes=99999999999999999999-", false, 416, 0, 0, ""},
      {"bytes=-0", false, 416, 0, 0, "bytes */1000"},
      {"bytes=0-5000", false, 206, 0, 999, "bytes 0-999/1000"},
      {"bytes=999-999", false, 206, 999, 999, "bytes 999-999/1000"},
      {"bytes=990-", false, 206, 990, 999, "bytes 990-999/1000"},
      {"bytes=-10", false, 206, 990, 999, "bytes 990-999/1000"},
      {"bytes=-5000", false, 206, 0, 999, "bytes 0-999/1000"},
      {"bytes=0-1,2000-2001", false, 200, kWhole, 0, ""},
      {"bytes=0-1,5-6", false, 200, kWhole, 0, ""},
      {"bytes=0-0,-1", false, 200, kWhole, 0, ""},
      {"bytes=4194000-99999999", true, 206, 4194000, kChunk + 999, "bytes 4194000-4195303/4195304"},
      {"bytes=4194304-", true, 206, 4194304, kChunk + 999, "bytes 4194304-4195303/4195304"},
      {"bytes=0-1,4194304-4194305", true, 200, kWhole, 0, ""},
      {"bytes=4195304-", true, 416, 0, 0, "bytes */4195304"},
  };
  for (const auto& c : cases) {
    const std::string& bytes = c.large ? large : small;
    ServiceProcess::Reply reply = service.Request("GET", c.large ? largeUrl : smallUrl, "", {std::string("Range: ") + c.range});
    // A service that died on an earlier row fails every later one here.
    ASSERT_EQ(reply.curlCode, 0) << c.range;
    EXPECT_EQ(reply.status, c.status) << c.range;
    if (c.status == 416) {
      EXPECT_TRUE(ParseJson(reply.body)["error"].isString()) << c.range << ": " << reply.body.substr(0, 200);
    } else if (c.first == kWhole) {
      EXPECT_TRUE(reply.body == bytes) << c.range << ": " << reply.body.size() << " bytes";
    } else {
      EXPECT_TRUE(reply.body == bytes.substr(size_t(c.first), size_t(c.last - c.first + 1)))
          << c.range << ": " << reply.body.size() << " bytes";
    }
    if (*c.contentRange) {
      EXPECT_EQ(HeaderValue(reply.headers, "Content-Range"), c.contentRange) << c.range;
    }
  }
  // Nothing is left working for a client that has gone: a worker looping on
  // a range would burn a whole core here.
  const double before = CpuSeconds(service.Pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LT(CpuSeconds(service.Pid()) - before, 0.5);
  long status = 0;
  EXPECT_TRUE(service.Get(smallUrl, &status) == small);
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace chunkup::testing
