// The library and the browser opener as a host meets them: a host that
// unloads the library while the opener still runs lives on, and the opener
// inherits none of the process's descriptors beyond the standard three (no
// libcurl socket stays open for the browser's whole life).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/random_bytes.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace chunkup::testing {
namespace {

TEST(UnloadAndOpener, HostOutlivesTheOpenerAfterDlcloseAndTheOpenerGetsNoDescriptors) {
  ServiceProcess service;
  TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const std::string fds = dir.PathOf("opener-fds.txt");
  const std::string done = dir.PathOf("opener-done");
  // Lists what each of its descriptors names, takes its time, then says so.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done > '"
                                  << fds << "'\nsleep 3\ntouch '" << done << "'\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string bytes = RandomBytes(300000);
  const std::string path = dir.WriteFile("page.bin", bytes);

  const std::string command = "env -u http_proxy -u https_proxy -u all_proxy -u HTTPS_PROXY -u ALL_PROXY"
                              // The registry and the other process-wide state are kept on
                              // purpose; once the library is unloaded nothing points at them,
                              // and LeakSanitizer (in sanitizer builds) would call them leaks.
                              " -u CHUNKUP_OPEN_PAGE ASAN_OPTIONS=detect_leaks=0 PATH='" + bin.string() + ":" + std::getenv("PATH") +
                              "' CHUNKUP_FILE_SERVICE_HOST='" + service.HostPort() +
                              "' CHUNKUP_WEB_BASE_URL='" + service.BaseUrl() + "' timeout 120 '" CHUNKUP_UNLOAD_HOST
                              "' '" CHUNKUP_TEST_SHARED_LIBRARY "' '" + path + "' '" + done + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << "the host died: signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                 << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out, "alive\n");

  std::ifstream listed(fds);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(listed, line)) lines.push_back(line);
  ASSERT_FALSE(lines.empty()) << "the opener never ran";
  for (const std::string& entry : lines) {
    std::istringstream fields(entry);
    int fd = -1;
    std::string target;
    fields >> fd >> target;
    // The shell holds a few descriptors of its own (its script, a saved
    // stdout, the pipe of $(...)); none of the library's sockets may be there.
    EXPECT_EQ(target.find("socket:"), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace chunkup::testing
