#include "tools/upload/upload_page.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <thread>

#include "tools/admin/service_client.h"

extern char** environ;

namespace chunkup::cli {

void OpenInBrowser(const std::string& url) {
  if (url.empty()) return;
  std::string copy = url;
  char program[] = "xdg-open";
  char* argv[] = {program, copy.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Reaped by a thread of its own, or by init once this program has ended.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void ReportEnding(const std::string& receiveUrl, const std::string& name, uint64_t fileSize,
                  const std::string& ending) {
  const auto encode = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        out += escaped;
      }
    }
    return out;
  };
  // The last report claims the whole size and gives no URL: the page's word
  // for an upload that ended without a file.
  const std::string url = receiveUrl + "?filesize=" + std::to_string(fileSize) + "&uploaded=" +
                          std::to_string(fileSize) + "&speed=0&name=" + encode(name) + "&state=" + encode(ending);
  AdminTarget target = AdminTargetFrom(receiveUrl);
  target.token.clear();  // the web site takes reports from anyone
  target.timeoutMs = 3000;  // the run's end waits for it
  const std::string body = "null\n";
  Request(target, "POST", url, &body);
}

}  // namespace chunkup::cli
