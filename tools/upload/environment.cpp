#include "tools/upload/environment.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "tools/upload/runner.h"

namespace chunkup::cli {
namespace {

bool Unset(const char* name) {
  const char* value = std::getenv(name);
  return !value || !*value;
}

// How many chunk PUTs of one file the library keeps in flight, as
// CHUNKUP_PARALLEL_CHUNKS says (see the library's header): the number, or 16
// for auto, or else one.
uint64_t ChunksInFlight() {
  std::string setting;
  if (const char* value = std::getenv("CHUNKUP_PARALLEL_CHUNKS")) setting = value;
  for (char& c : setting) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (setting == "auto") return 16;
  if (setting.empty() || setting[0] < '1' || setting[0] > '9' || setting.size() > 2 ||
      setting.find_first_not_of("0123456789") != std::string::npos)
    return 1;
  const int count = std::atoi(setting.c_str());
  return count >= 1 && count <= 16 ? static_cast<uint64_t>(count) : 1;
}

// A private request log for this run, in $TMPDIR (or /tmp); "" when none
// can be made.
std::string MakeOwnLog() {
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/chunkup-requests-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return {};
  close(fd);
  return name;
}

}  // namespace

UploadEnvironment SetUpEnvironment(const Options& options) {
  UploadEnvironment env;
  if (!options.serviceUrl.empty()) {
    // chunkup-service serves the file service and the web site on one address.
    setenv("CHUNKUP_FILE_SERVICE_HOST", options.serviceUrl.c_str(), 1);
    setenv("CHUNKUP_WEB_BASE_URL", options.serviceUrl.c_str(), 1);
  }
  // Our own host opts into chunks side by side; a value the user set still wins.
  setenv("CHUNKUP_PARALLEL_CHUNKS", options.parallel.empty() ? "auto" : options.parallel.c_str(),
         options.parallel.empty() ? 0 : 1);
  env.chunksInFlight = ChunksInFlight();
  // An upload's reports in one request once it has ended: the page ends the
  // same, and each file is done two round trips sooner.
  setenv("CHUNKUP_SINGLE_REPORT", "1", 0);
  // Connections to the service opened while a large file is still hashed:
  // the prepare and the first chunks start without a handshake's round trip.
  setenv("CHUNKUP_WARM_CONNECTIONS", "1", 0);
  // The chunks in flight send their bodies one after another, so the link
  // carries the next while the earlier ones wait for their answers.
  setenv("CHUNKUP_BODIES_IN_TURN", "1", 0);
  // One limit for the whole process, whatever files run or wait: the
  // library shares it among every request in flight.
  // A bare number there counts bytes, here KiB: hand it over with its unit.
  if (options.bwlimitKiB != 0) setenv("CHUNKUP_RATE_LIMIT", (std::to_string(options.bwlimitKiB) + "k").c_str(), 1);
  // The request log tells this program what the library is doing and why a
  // request failed; a log the user asked for is read, else a private one is
  // made for the run.
  if (!Unset("CHUNKUP_LOG")) {
    env.logPath = std::getenv("CHUNKUP_LOG");
  } else {
    env.logPath = MakeOwnLog();
    env.ownLog = !env.logPath.empty();
    if (env.ownLog) {
      setenv("CHUNKUP_LOG", env.logPath.c_str(), 1);
      RemoveOnQuit(env.logPath);
    }
  }
  // One page per run at most: this program opens the page of the first file
  // the web site takes a report for (it learns the address from the log), so
  // the library opens none.
  if (options.noOpen) {
    env.openPage = false;
  } else if (!Unset("CHUNKUP_OPEN_PAGE")) {
    env.openPage = std::strcmp(std::getenv("CHUNKUP_OPEN_PAGE"), "0") != 0;  // the user's word wins
  } else {
    env.openPage = !Unset("DISPLAY") || !Unset("WAYLAND_DISPLAY");  // a screen to show a browser on
  }
  if (!env.logPath.empty() || !env.openPage) setenv("CHUNKUP_OPEN_PAGE", "0", 1);
  env.service = CHUNKUP_DEFAULT_FILE_SERVICE;
  if (!Unset("CHUNKUP_FILE_SERVICE_HOST")) env.service = std::getenv("CHUNKUP_FILE_SERVICE_HOST");
  return env;
}

}  // namespace chunkup::cli
