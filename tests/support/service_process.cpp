/*
 * Runs the chunkup-service binary as a child process and talks HTTP to it. Start forks and execs
 * it with stdout on a pipe and stderr appended to service.log, then reads the first stdout line,
 * "chunkup-service listening on <url>", to learn the scheme, host and port bound for the port-0
 * request. The constructor builds the arguments, adding engine-mode store URLs, and Restart reuses
 * them with a second --listen naming the old port. Stop, Kill and the destructor key off m_pid,
 * and Request wraps one libcurl transfer that the other helpers build on.
 */
#include "tests/support/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/service_engines.h"

#ifndef CHUNKUP_SERVICE_BINARY
#error "CHUNKUP_SERVICE_BINARY must name the built chunkup-service"
#endif

namespace chunkup::testing {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl write callback for body and headers alike; returning less than size*count would abort
// the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Reads one line from fd, waiting at most until deadline.
bool ReadLine(int fd, std::string& line, Clock::time_point deadline) {
  line.clear();
  while (Clock::now() < deadline) {
    // The remaining time is recomputed for each byte; reading one byte at a time consumes nothing
    // past the newline.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p {fd, POLLIN, 0};
    int r = ::poll(&p, 1, left > 0 ? left : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: every writer closed the pipe before a full line arrived.
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

// Waits for pid to end, at most timeoutMs; returns its wait status or -1.
int WaitFor(pid_t pid, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

ServiceProcess::ServiceProcess(std::vector<std::string> extraArgs, bool testControls)
    : m_extraArgs(std::move(extraArgs)) {
  if (testControls) m_extraArgs.insert(m_extraArgs.begin(), "--test-controls");
  bool namesStores = false;
  for (const std::string& arg : m_extraArgs) namesStores = namesStores || arg == "--metadata" || arg == "--chunks";
  // With variables missing, each ServiceProcess throws, which fails its test rather than skipping
  // it.
  if (EngineModeWanted() && !MissingEngineVariables().empty())
    throw std::runtime_error("engine mode needs " + MissingEngineVariables() + " (CHUNKUP_TEST_ENGINES_REQUIRED=1)");
  if (EngineModeWanted() && !namesStores) {
    m_engines = std::make_unique<EngineStores>();
    // Placed in front of m_extraArgs, so Restart keeps the same database and prefix.
    m_extraArgs.insert(m_extraArgs.begin(),
                       {"--metadata", m_engines->MetadataUrl(), "--chunks", m_engines->ChunksUrl()});
  }
  std::string base = std::filesystem::temp_directory_path().string() + "/chunkup-service-XXXXXX";
  std::vector<char> pattern(base.begin(), base.end());
  pattern.push_back('\0');
  // mkdtemp rewrites the XXXXXX in place, hence the writable NUL-terminated copy.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  m_root = pattern.data();
  m_dataDir = m_root + "/data";
  m_logPath = m_root + "/service.log";
  // DataDir() reports the last --data-dir given in extraArgs.
  for (size_t i = 0; i + 1 < m_extraArgs.size(); ++i)
    if (m_extraArgs[i] == "--data-dir") m_dataDir = m_extraArgs[i + 1];
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data-dir", m_dataDir};
  args.insert(args.end(), m_extraArgs.begin(), m_extraArgs.end());
  // On a failed start the temporary directory is removed too; m_engines, already built, is
  // destroyed with the other members as the exception leaves the constructor, which drops its
  // database.
  try {
    Start(args);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
    throw;
  }
}

// Stop comes first so the service holds no session when the database is dropped and has exited
// before its directory is removed.
ServiceProcess::~ServiceProcess() {
  Stop();
  m_engines.reset();
  std::error_code ec;
  std::filesystem::remove_all(m_root, ec);
}

std::string ServiceProcess::HostPort() const { return m_host + ":" + std::to_string(m_port); }

void ServiceProcess::Start(const std::vector<std::string>& args) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the service except where dup2 copies them onto fds 1 and
  // 2, which clears the flag on the copies.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // O_APPEND: after Restart the new process writes after the old one's log.
  int log = ::open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    ::close(out[0]), ::close(out[1]);
    throw std::runtime_error("cannot open " + m_logPath);
  }
  // Everything the child needs is made before fork: only exec-safe calls follow.
  std::vector<std::string> storage;
  storage.push_back(CHUNKUP_SERVICE_BINARY);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]), ::close(out[1]), ::close(log);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // The service must not outlive a test process that dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    ::dup2(log, 2);
    // A blocked signal mask is inherited across exec; it is cleared so the SIGTERM from Stop
    // reaches the service.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(log);
  // Set before the wait so that Kill in the failure path below can reach the child.
  m_pid = pid;

  std::string line;
  bool ok = ReadLine(out[0], line, Clock::now() + std::chrono::seconds(15));
  ::close(out[0]);
  const std::string prefix = "chunkup-service listening on ";
  // rfind(prefix, 0) == 0 is a starts-with test; any other line leaves url empty, which fails the
  // check below.
  const std::string url = ok && line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos || (url.compare(0, schemeEnd, "http") != 0 && url.compare(0, schemeEnd, "https") != 0)) {
    Kill();
    throw std::runtime_error("chunkup-service did not start (" + line + "): " + LogText());
  }
  std::string hostPort = url.substr(schemeEnd + 3);
  size_t colon = hostPort.rfind(':');
  m_host = hostPort.substr(0, colon);
  m_port = std::atoi(hostPort.c_str() + colon + 1);
  m_baseUrl = url;  // http:// or, with --tls-cert, https://
}

void ServiceProcess::Kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  WaitFor(m_pid, 10000);
  m_pid = -1;
}

int ServiceProcess::Stop(int timeoutMs) {
  if (m_pid <= 0) return 0;
  ::kill(m_pid, SIGTERM);
  int status = WaitFor(m_pid, timeoutMs);
  if (status == -1) {
    Kill();
    return -1;
  }
  m_pid = -1;
  // The exit code, or 128 plus the signal number when a signal ended it, for example 143 for an
  // unhandled SIGTERM.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ServiceProcess::Restart() {
  Stop();
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data-dir", m_dataDir};
  args.insert(args.end(), m_extraArgs.begin(), m_extraArgs.end());
  args.push_back("--listen");
  args.push_back(HostPort());
  // The port was just released; give the kernel a moment if it is not free yet.
  for (int attempt = 0;; ++attempt) {
    try {
      Start(args);
      return;
    } catch (const std::runtime_error&) {
      // Up to 21 tries 250 ms apart, about 5 s in all; each failed Start has already killed its
      // child.
      if (attempt >= 20) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
}

std::string ServiceProcess::LogText() const {
  std::ifstream in(m_logPath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ServiceProcess::Reply ServiceProcess::Request(const std::string& method, const std::string& pathOrUrl,
                                              const std::string& body, const std::vector<std::string>& headers) const {
  Reply reply;
  std::string url = pathOrUrl.rfind("http://", 0) == 0 || pathOrUrl.rfind("https://", 0) == 0 ? pathOrUrl
                                                                                               : m_baseUrl + pathOrUrl;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    reply.curlCode = CURLE_FAILED_INIT;
    return reply;
  }
  curl_slist* list = nullptr;
  bool namesControl = false;
  for (const auto& h : headers) {
    list = curl_slist_append(list, h.c_str());
    // Case-insensitive match on the 18-character header name with its colon.
    if (strncasecmp(h.c_str(), "X-Chunkup-Control:", 18) == 0) namesControl = true;
  }
  if (!namesControl && url.find("/_control/") != std::string::npos)
    list = curl_slist_append(list, "X-Chunkup-Control: 1");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // "*" makes libcurl ignore proxy variables in the environment, so these requests go straight to
  // the service.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which matters when several threads make
  // requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  if (!m_caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, m_caFile.c_str());
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Body bytes as given, whatever the method; Content-Length always sent.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    // An explicit size sends a body containing NUL bytes whole, and an empty body as
    // Content-Length: 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // An empty Expect: header stops libcurl from waiting for 100-continue before larger bodies.
    list = curl_slist_append(list, "Expect:");
    bool hasType = false;
    for (const auto& h : headers)
      if (strncasecmp(h.c_str(), "Content-Type:", 13) == 0) hasType = true;
    if (!hasType) list = curl_slist_append(list, "Content-Type: application/octet-stream");
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  reply.curlCode = int(curl_easy_perform(c));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  // The header list must stay valid through the transfer, so it is freed only after
  // curl_easy_perform.
  curl_slist_free_all(list);
  return reply;
}

std::string ServiceProcess::Get(const std::string& pathOrUrl, long* status) const {
  Reply r = Request("GET", pathOrUrl);
  // The curl code is dropped; a transfer that got no reply shows as status 0.
  if (status) *status = r.status;
  return r.body;
}

std::string ServiceProcess::Post(const std::string& pathOrUrl, const std::string& body, long* status) const {
  Reply r = Request("POST", pathOrUrl, body);
  if (status) *status = r.status;
  return r.body;
}

std::string ServiceProcess::Put(const std::string& pathOrUrl, const std::string& body, long* status) const {
  Reply r = Request("PUT", pathOrUrl, body);
  if (status) *status = r.status;
  return r.body;
}

static Json::Value ParseOrNull(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Unparsable or empty text, such as the body of a failed request, gives a null Value instead of
  // an error.
  if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value();
  return v;
}

Json::Value ServiceProcess::Stats() const { return ParseOrNull(Get("/_control/stats")); }

void ServiceProcess::Reset() const { Post("/_control/reset", ""); }

bool ServiceProcess::SetKnobs(const std::string& query) const {
  long status = 0;
  Post("/_control/knobs?" + query, "", &status);
  return status == 200;
}

Json::Value ServiceProcess::Reports(const std::string& uuid) const { return ParseOrNull(Get("/g/status/" + uuid)); }

}  // namespace chunkup::testing
