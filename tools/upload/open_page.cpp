/*
 * Starts xdg-open on a URL as a child process whose stdin and output go to /dev/null, and leaves a
 * detached thread to reap the child so the caller never waits on the browser.
 */
#include "tools/upload/open_page.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace chunkup::cli {

void OpenInBrowser(const std::string& url) {
  if (url.empty()) return;
  // posix_spawnp takes mutable char pointers, so the URL is copied first.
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
  // A failed spawn leaves no child, so there is nothing to reap.
  if (rc != 0) return;
  // Reaped by a thread of its own, or by init once this program has ended.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace chunkup::cli
