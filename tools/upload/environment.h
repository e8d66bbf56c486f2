// Every variable the CLI sets for the library, set once before the first
// upload starts (the library reads them when each upload starts).
#pragma once

#include <cstdint>
#include <string>

#include "tools/options.h"

namespace chunkup::cli {

struct UploadEnvironment {
  std::string logPath;     // the request log this run reads; "" when none could be made
  bool ownLog = false;     // made for this run, removed at its end
  bool openPage = false;   // this program opens the first upload page
  std::string service;     // the address the messages name: what the library will use
  uint64_t chunksInFlight = 1;  // the most chunk PUTs of one file at once
};

UploadEnvironment SetUpEnvironment(const Options& options);

}  // namespace chunkup::cli
