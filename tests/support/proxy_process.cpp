/*
 * Starts tinyproxy as a child process on a free loopback port, with its config and log in a fresh
 * temporary directory, and stops it again. The constructor writes the config, forks and execs,
 * then alternates an Accepts probe with a short WaitMs so it notices either the listening socket
 * or an early exit, trying a new port up to five times. m_pid stays -1 until an attempt succeeds,
 * and Stop and the destructor key off it. RequestCount reads the log the child writes.
 */
#include "tests/support/proxy_process.h"
#include "tests/support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace chunkup::testing {
namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
using Clock = std::chrono::steady_clock;


bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The child's wait status once it has ended within `ms`, else -1.
int WaitMs(pid_t pid, int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // A waitpid failure other than EINTR reports status 0, so callers read it as ended rather than
    // as still running.
    if (r < 0 && errno != EINTR) return 0;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool ProxyProcess::Installed() { return ::access(kTinyproxy, X_OK) == 0; }

ProxyProcess::ProxyProcess() {
  if (!Installed()) throw std::runtime_error("tinyproxy is not installed");
  std::string base = std::filesystem::temp_directory_path().string() + "/chunkup-proxy-XXXXXX";
  std::vector<char> pattern(base.begin(), base.end());
  pattern.push_back('\0');
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  m_root = pattern.data();
  m_logPath = m_root + "/proxy.log";
  const std::string configPath = m_root + "/tinyproxy.conf";

  // tinyproxy takes no port 0: it is given a free one, and the start is
  // retried should another process take that port first.
  for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
    m_port = UnusedLoopbackPort();
    // No ConnectPort line: tunnels to every port are allowed.
    std::ofstream(configPath) << "Port " << m_port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 120\n"
                              << "MaxClients 64\nLogLevel Connect\nLogFile \"" << m_logPath << "\"\n";
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      // If the parent died before prctl took effect, the child was reparented and the death signal
      // will never come, so it exits instead.
      if (::getppid() != parent) ::_exit(127);
      // A blocked signal mask survives fork and exec; clearing it lets tinyproxy receive the
      // SIGTERM that Stop sends.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execl(kTinyproxy, kTinyproxy, "-d", "-c", configPath.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    bool up = false;
    while (Clock::now() < deadline) {
      if (Accepts(m_port)) {
        up = true;
        break;
      }
      // Each pass probes once and then waits about 20 ms, so a child that exits early is noticed
      // within one pass.
      if (WaitMs(pid, 20) != -1) break;  // it ended: most likely the port was taken
    }
    // A failed attempt's child is killed and reaped so no zombie is left, and m_pid stays -1 so
    // the loop tries another port.
    if (up) {
      m_pid = pid;
    } else {
      ::kill(pid, SIGKILL);
      WaitMs(pid, 5000);
    }
  }
  if (m_pid < 0) {
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
    throw std::runtime_error("tinyproxy did not come up");
  }
}

ProxyProcess::~ProxyProcess() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(m_root, ignored);
}

void ProxyProcess::Stop() {
  // The m_pid check makes a second Stop do nothing; SIGKILL follows only when SIGTERM has not
  // ended the child within 5 s.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  if (WaitMs(m_pid, 5000) == -1) {
    ::kill(m_pid, SIGKILL);
    WaitMs(m_pid, 5000);
  }
  m_pid = -1;
}

int ProxyProcess::RequestCount() const {
  std::ifstream log(m_logPath);
  std::string line;
  // Each log line carrying the request marker below counts once; a missing or unreadable log gives
  // 0.
  int count = 0;
  while (std::getline(log, line)) count += line.find("]: Request (file descriptor") != std::string::npos ? 1 : 0;
  return count;
}

}  // namespace chunkup::testing
