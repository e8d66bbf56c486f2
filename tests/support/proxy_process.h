// Runs a real forward proxy (Debian's tinyproxy) in a child process for a
// test: on a free loopback port, plain HTTP requests and HTTPS tunnels
// (CONNECT) to any port, with its log in a temporary directory.
#pragma once

#include <sys/types.h>

#include <string>

namespace chunkup::testing {

class ProxyProcess {
 public:
  // Throws std::runtime_error when tinyproxy is missing or does not accept
  // connections within 15 s.
  ProxyProcess();
  // SIGTERM, a bounded wait (then SIGKILL), and the temporary dir removed.
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  static bool Installed();
  // "http://127.0.0.1:PORT", as the proxy variables take it.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // How many requests and tunnels the proxy has taken so far.
  int RequestCount() const;

 private:
  void Stop();

  std::string m_root;
  std::string m_logPath;
  int m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace chunkup::testing
