// A plain C host whose large allocations fail (a malloc shim preloaded under
// it) uploads through the shared library: every upload ends FAILED and
// UploadFile returns, the path uploads again after a cancel, nothing held
// grows with the rounds, and once memory is back the file goes up whole.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/random_bytes.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace chunkup::testing {
namespace {

struct HostRun {
  int exitCode = -1;
  std::string out;
};

HostRun RunHost(const ServiceProcess& service, const std::string& path, size_t failFrom) {
  const std::string command = "env -u http_proxy -u https_proxy -u all_proxy -u HTTPS_PROXY -u ALL_PROXY"
                              " CHUNKUP_FILE_SERVICE_HOST='" + service.HostPort() +
                              "' CHUNKUP_WEB_BASE_URL='" + service.BaseUrl() +
                              "' CHUNKUP_OPEN_PAGE=0 LD_PRELOAD='" CHUNKUP_ALLOC_FAULT_SHIM
                              "' timeout 240 '" CHUNKUP_ALLOC_FAULT_HOST "' '" + path + "' " +
                              std::to_string(failFrom) + " 12";
  HostRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
  const int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  while (!run.out.empty() && (run.out.back() == '\n' || run.out.back() == '\r')) run.out.pop_back();
  return run;
}

TEST(AllocationFaults, UploadsEndFailedAndTheHostGoesOn) {
  ServiceProcess service;
  TempDir dir;
  // A file past one chunk: a whole 4 MiB chunk buffer, a short last one.
  const std::string bytes = RandomBytes((size_t{4} << 20) + 300000);
  const std::string path = dir.WriteFile("big.bin", bytes);
  // 1 MiB: the chunk buffers fail. 64 KiB: the file's read-ahead buffer, and
  // libcurl's own buffers, fail too.
  for (size_t failFrom : {size_t{1} << 20, size_t{64} << 10}) {
    SCOPED_TRACE(failFrom);
    service.Reset();
    const HostRun run = RunHost(service, path, failFrom);
    ASSERT_NE(run.exitCode, 77) << "the shim was not loaded";
    EXPECT_EQ(run.exitCode, 0) << run.out;  // 134 (abort) when an exception left the library
    ASSERT_EQ(run.out.rfind(service.BaseUrl() + "/", 0), 0u) << run.out;
    EXPECT_EQ(service.Get(run.out), bytes);
  }
}

}  // namespace
}  // namespace chunkup::testing
