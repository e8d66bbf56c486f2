// chunkup-service: the file service and web site the chunkup library talks to.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "service/server.h"
#include "service/store/stores.h"
#include "service/util.h"

namespace {

using chunkup::service::Options;

// Prints the option summary to out: stdout for --help, stderr after an unknown argument.
void Usage(FILE* out) {
  std::fputs(
      "usage: chunkup-service [--listen HOST:PORT] [--data-dir DIR] [--metadata URL] [--chunks URL]\n"
      "                       [--public-url URL] [--quiet]\n"
      "                       [--tls-cert FILE --tls-key FILE] [--admin-token TOKEN]\n"
      "                       [--trusted-proxy ADDR]...\n"
      "                       [--gc-interval SECONDS] [--upload-ttl SECONDS] [--max-body BYTES]\n"
      "                       [--head-timeout SECONDS] [--max-connections-per-address N]\n"
      "                       [--max-upload-keys-per-address N] [--max-files-per-address N]\n"
      "                       [--max-connections N] [--body-memory MIB] [--min-body-rate BYTES]\n"
      "                       [--test-controls]\n"
      "  --listen HOST:PORT     address to serve on (default 127.0.0.1:8642; port 0 picks a free port)\n"
      "  --data-dir DIR         where chunks and the database live (default $XDG_DATA_HOME/chunkup-service,\n"
      "                         ~/.local/share/chunkup-service, or ./chunkup-service-data)\n"
      "  --metadata URL         where uploads, files and reports are recorded: postgresql://... (a\n"
      "                         PostgreSQL connection URI; PG* variables apply); default: SQLite in --data-dir\n"
      "  --chunks URL           where chunk bodies are kept: s3:http(s)://HOST[:PORT]/BUCKET[/PREFIX] (keys\n"
      "                         from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, region AWS_REGION, default\n"
      "                         us-east-1); default: the chunks folder in --data-dir\n"
      "  --public-url URL       base written into the URLs handed out (default http(s)://<listen address>)\n"
      "  --quiet                no request log on stderr\n"
      "  --tls-cert FILE        serve HTTPS with this PEM certificate (chain) ...\n"
      "  --tls-key FILE         ... and this PEM private key\n"
      "  --admin-token TOKEN    lets clients other than loopback list (GET /f/) and delete (DELETE /f/ID)\n"
      "                         files with the header \"Authorization: Bearer TOKEN\"\n"
      "  --trusted-proxy ADDR   a balancer's address (repeatable): requests from it name their client in\n"
      "                         X-Forwarded-For, and are never loopback (use --admin-token to list and\n"
      "                         delete through it); its connections are not capped per address\n"
      "  --gc-interval SECONDS  how often chunks no file or upload needs are deleted (default 3600; 0: only\n"
      "                         at start)\n"
      "  --upload-ttl SECONDS   an unfinished upload untouched this long is forgotten (default 86400)\n"
      "  --max-body BYTES       largest request body (default and minimum 8 MiB); raise it only to\n"
      "                         PUT whole files to /_sink for benchmarks\n"
      "  --head-timeout SECONDS a request head must be whole this soon (default 10); a later one on a\n"
      "                         kept-alive connection gets the 5 s idle time on top\n"
      "  --max-connections-per-address N\n"
      "                         connections one client address may hold at once (default 32; loopback\n"
      "                         clients are not counted)\n"
      "  --max-upload-keys-per-address N\n"
      "                         chunk keys the uploads not yet committed of one client address (an IPv6\n"
      "                         client's /64) may hold; a prepare beyond it gets 429 (default 1048576,\n"
      "                         the chunks of 4 TiB; loopback clients count too)\n"
      "  --max-files-per-address N\n"
      "                         file records one client address may make in 24 hours, by prepares of\n"
      "                         files the service holds and by commits; one more gets 429 (default\n"
      "                         100000; loopback clients count too)\n"
      "  --max-connections N    connections all clients together may hold (default 1000, and at most the\n"
      "                         descriptor limit less 64); beyond it a new connection gets 503\n"
      "  --body-memory MIB      memory all request bodies being received may take together (default 256,\n"
      "                         at least 16); a body that finds it taken waits, unread, for its share\n"
      "  --min-body-rate BYTES  bytes per second a body must average once the head timeout has passed\n"
      "                         (default 16384); a slower one is cut off\n"
      "  --test-controls        serve the fault knobs and counters of /_control/ and the /_sink body to\n"
      "                         loopback clients, for tests and benchmarks only\n"
      "  --version              print the version and exit\n",
      out);
}

// Each variable counts only when it holds an absolute path: XDG_DATA_HOME="data" is passed over
// for HOME, and with neither the folder is relative to the working directory.
std::string DefaultDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/chunkup-service";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.local/share/chunkup-service";
  return "./chunkup-service-data";
}

// Splits HOST:PORT at the last colon, or takes a bracketed IPv6 host: "[::1]:8642" gives host
// "::1" and port 8642. Options change only when both parts pass.
bool ParseListen(const std::string& text, Options& options) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // Refuses "[::1]" with no port and "[::1]8642" with no colon after the bracket.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = chunkup::service::ParseUnsignedDecimal(port);
  // An empty host (":8642") or a port above 65535 is refused; port 0 passes.
  if (host.empty() || !p || *p > 65535) return false;
  options.listenHost = host;
  options.listenPort = int(*p);
  return true;
}

bool IsHttpUrl(const std::string& url) {
  return (url.rfind("http://", 0) == 0 && url.size() > 7) || (url.rfind("https://", 0) == 0 && url.size() > 8);
}

}  // namespace

// Options are parsed and checked first, with status 2 for a bad command line and 1 for a file,
// store or bind failure; then malloc and descriptor limits are set and signals blocked before any
// thread starts, the stores open, the service binds and collects, and Run serves until a signal or
// its own end.
int main(int argc, char** argv) {
  Options options;
  chunkup::service::store::StoreOptions storeOptions;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the option and moves i past it, so the loop never reads it as an
    // option; a missing value ends the process at once with status 2.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "chunkup-service: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      if (!ParseListen(value("--listen"), options)) {
        std::fprintf(stderr, "chunkup-service: --listen takes HOST:PORT\n");
        return 2;
      }
    } else if (arg == "--data-dir") {
      options.dataDir = value("--data-dir");
    } else if (arg == "--metadata") {
      storeOptions.metadataUrl = value("--metadata");
    } else if (arg == "--chunks") {
      storeOptions.chunksUrl = value("--chunks");
    } else if (arg == "--public-url") {
      options.publicUrl = value("--public-url");
      if (!IsHttpUrl(options.publicUrl)) {
        std::fprintf(stderr, "chunkup-service: --public-url takes an http:// or https:// URL\n");
        return 2;
      }
    } else if (arg == "--max-body") {
      const char* text = value("--max-body");
      char* end = nullptr;
      const unsigned long long bytes = std::strtoull(text, &end, 10);
      // strtoull would read "-1" as a huge value, so a leading '-' is refused; *end must be the
      // terminator, so "8M" is not taken as 8.
      if (end == text || *end != '\0' || text[0] == '-') {
        std::fprintf(stderr, "chunkup-service: --max-body takes a byte count\n");
        return 2;
      }
      options.maxBody = static_cast<size_t>(bytes);
    } else if (arg == "--tls-cert") {
      options.tlsCert = value("--tls-cert");
    } else if (arg == "--tls-key") {
      options.tlsKey = value("--tls-key");
    } else if (arg == "--admin-token") {
      options.adminToken = value("--admin-token");
      // The token is later compared with the whole Authorization value after "Bearer ", so it must
      // be non-empty and hold no spaces, tabs or line breaks.
      if (options.adminToken.empty() || options.adminToken.find_first_of(" \t\r\n") != std::string::npos) {
        std::fprintf(stderr, "chunkup-service: --admin-token takes a non-empty token without spaces\n");
        return 2;
      }
    } else if (arg == "--trusted-proxy") {
      const char* addr = value("--trusted-proxy");
      if (!options.trustedProxies.Add(addr)) {
        std::fprintf(stderr, "chunkup-service: --trusted-proxy takes an IPv4 or IPv6 address, not %s\n", addr);
        return 2;
      }
    } else if (arg == "--gc-interval" || arg == "--upload-ttl") {
      auto seconds = chunkup::service::ParseUnsignedDecimal(value(arg.c_str()));
      // Both take up to a hundred years of seconds (3,153,600,000); --gc-interval may be 0, but
      // --upload-ttl must be at least 1.
      if (!seconds || *seconds > 100LL * 365 * 86400 || (arg == "--upload-ttl" && *seconds == 0)) {
        std::fprintf(stderr, "chunkup-service: %s takes a number of seconds%s\n", arg.c_str(),
                     arg == "--upload-ttl" ? " (at least 1)" : "");
        return 2;
      }
      (arg == "--gc-interval" ? options.gcIntervalSeconds : options.uploadTtlSeconds) = *seconds;
    } else if (arg == "--version") {
      // Prints and exits at once with status 0, so arguments after it are never checked.
      std::printf("chunkup-service %s\n", CHUNKUP_SERVICE_VERSION);
      return 0;
    } else if (arg == "--head-timeout" || arg == "--max-connections-per-address") {
      auto n = chunkup::service::ParseUnsignedDecimal(value(arg.c_str()));
      if (!n || *n < 1 || *n > 100000) {
        std::fprintf(stderr, "chunkup-service: %s takes a number from 1 to 100000\n", arg.c_str());
        return 2;
      }
      // Seconds become milliseconds: 10 gives 10000.
      if (arg == "--head-timeout") options.headTimeoutMs = *n * 1000;
      else options.maxConnectionsPerAddress = int(*n);
    } else if (arg == "--max-upload-keys-per-address" || arg == "--max-files-per-address") {
      auto n = chunkup::service::ParseUnsignedDecimal(value(arg.c_str()));
      if (!n || *n < 1 || *n > 1000000000) {
        std::fprintf(stderr, "chunkup-service: %s takes a number from 1 to 1000000000\n", arg.c_str());
        return 2;
      }
      if (arg == "--max-files-per-address") options.maxFilesPerAddress = *n;
      else options.maxUploadKeysPerAddress = *n;
    } else if (arg == "--max-connections" || arg == "--body-memory" || arg == "--min-body-rate") {
      auto n = chunkup::service::ParseUnsignedDecimal(value(arg.c_str()));
      // Ranges by option: --max-connections 1 to 1000000, --body-memory 16 to 1000000 MiB (256 is
      // stored as 268435456 bytes), --min-body-rate 1 to 2^30 bytes per second.
      const int64_t least = arg == "--body-memory" ? 16 : 1;
      const int64_t most = arg == "--min-body-rate" ? int64_t(1) << 30 : 1000000;
      if (!n || *n < least || *n > most) {
        std::fprintf(stderr, "chunkup-service: %s takes a number from %lld to %lld\n", arg.c_str(),
                     static_cast<long long>(least), static_cast<long long>(most));
        return 2;
      }
      if (arg == "--max-connections") options.maxConnections = int(*n);
      else if (arg == "--body-memory") options.bodyMemory = size_t(*n) << 20;
      else options.minBodyRate = size_t(*n);
    } else if (arg == "--test-controls") {
      options.testControls = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "chunkup-service: unknown argument %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  // Defaults are applied after the loop, so --data-dir counts wherever it stands, and the store is
  // given the same folder.
  if (options.dataDir.empty()) options.dataDir = DefaultDataDir();
  storeOptions.dataDir = options.dataDir;
  // Exactly one of the two is an error; neither means plain HTTP.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    std::fprintf(stderr, "chunkup-service: --tls-cert and --tls-key go together\n");
    return 2;
  }
  // Each given file is opened only to learn that it can be read, so a bad path ends with status 1
  // and the errno message before any store is opened.
  for (const std::string* file : {&options.tlsCert, &options.tlsKey}) {
    if (file->empty()) continue;
    if (FILE* f = std::fopen(file->c_str(), "rb")) {
      std::fclose(f);
    } else {
      std::fprintf(stderr, "chunkup-service: cannot read %s: %s\n", file->c_str(), std::strerror(errno));
      return 1;
    }
  }

  // glibc gives each thread its own malloc arena: with a worker per
  // connection, every worker that once parsed a large document (8 MiB of
  // keys makes a JSON tree of a few hundred MB) kept that memory, and 28
  // such requests held 4 GB. A few shared arenas reuse it instead.
  mallopt(M_ARENA_MAX, 2);
  // Request bodies (up to 8 MiB each) are mapped on their own and go back to
  // the system when freed, instead of staying in an arena.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Every connection takes a descriptor: as many as the hard limit allows,
  // with room kept for the store's files.
  rlimit files {};
  // If getrlimit fails nothing changes. The soft limit is raised to the hard one and read back,
  // since setrlimit may not take; maxConnections drops to the limit less 64, never below 16. For
  // example, a limit of 1024 with the default 1000 gives 960, and a limit of 64 gives 16.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur != RLIM_INFINITY && int64_t(files.rlim_cur) - 64 < options.maxConnections)
      options.maxConnections = std::max(16, int(int64_t(files.rlim_cur) - 64));
  }

  // Signals are taken by one thread with sigwait; every other thread, the
  // server's workers included, inherits the blocked mask.
  sigset_t signals;
  // This runs before any thread exists: a thread made earlier would keep an open mask and take
  // SIGINT or SIGTERM with the default action, which ends the process.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that goes away mid-reply must not kill the service.
  signal(SIGPIPE, SIG_IGN);

  chunkup::service::store::Stores stores;
  std::string error;
  // The stores are opened before the Service is built on them; on failure error holds the message
  // that is printed.
  if (!chunkup::service::store::OpenStores(storeOptions, &stores, &error)) {
    std::fprintf(stderr, "chunkup-service: %s\n", error.c_str());
    return 1;
  }
  chunkup::service::Service service(options, stores);
  // Bind is reached only when Valid passes; either failure leaves its message in error and exits
  // with status 1.
  if (!service.Valid(&error) || !service.Bind(&error)) {
    std::fprintf(stderr, "chunkup-service: %s\n", error.c_str());
    return 1;
  }
  // What is left over from before (stale uploads, chunks nothing refers to)
  // goes before the first request; then every --gc-interval.
  service.Collect();
  // Collect has already run to its end on this thread, so the periodic runs begin after it.
  service.StartCollector();

  // Requests in progress get a few seconds to finish after a signal; a client
  // stalled in the middle of a body must not hold the shutdown for long. An
  // unfinished chunk is only ever a temporary file, so leaving is safe.
  std::mutex runLock;
  std::condition_variable runCv;
  bool runEnded = false;
  // Waits for SIGINT or SIGTERM. When Run ends on its own, main's SIGTERM releases sigwait
  // instead, and runEnded, already true, sends the thread home without a message.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    {
      std::unique_lock<std::mutex> lock(runLock);
      if (runEnded) return;
    }
    std::fprintf(stderr, "chunkup-service: signal %d, shutting down\n", sig);
    // A signal that comes just before the server has started listening finds
    // nothing to stop yet: stopping is repeated until the server has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(runLock);
    while (!runEnded) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "chunkup-service: requests still running after 5 s; leaving without them\n");
        std::fflush(stderr);
        // _Exit skips destructors and does not flush stdio, hence the fflush before it; the status
        // is still 0.
        std::_Exit(0);
      }
      lock.unlock();
      service.Stop();
      lock.lock();
      runCv.wait_for(lock, std::chrono::milliseconds(100), [&] { return runEnded; });
    }
  });

  // Flushed so a process that reads stdout through a pipe, where it is block-buffered, sees the
  // address at once.
  std::printf("chunkup-service listening on %s\n", service.ListenUrl().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "chunkup-service: data in %s, public URL %s\n", options.dataDir.c_str(),
               service.PublicUrl().c_str());
  // Blocks until the server ends; runEnded is set under runLock before the notify, so the waiter's
  // predicate cannot miss it.
  bool ok = service.Run();
  {
    std::lock_guard<std::mutex> lock(runLock);
    runEnded = true;
  }
  runCv.notify_all();
  // When the server ended on its own, wake the waiter so it can be joined.
  if (!ok) pthread_kill(waiter.native_handle(), SIGTERM);
  // The SIGTERM sent only to the waiter stays pending under the blocked mask and is what sigwait
  // returns, which lets this join finish.
  waiter.join();
  std::fprintf(stderr, "chunkup-service: stopped\n");
  // Status 0 when Run reports success, 1 otherwise.
  return ok ? 0 : 1;
}
