// The command line: one table of options, parsed into Options. Which command
// an option belongs to is part of its row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/upload/jobs.h"
#include "tools/upload/runner.h"

namespace chunkup::cli {

enum class Command { kUpload, kList, kRemove };

struct Options {
  Command command = Command::kUpload;
  bool help = false;
  bool version = false;
  bool json = false;
  bool noOpen = false;
  bool quiet = false;
  bool verbose = false;
  bool dryRun = false;
  int jobs = kAutoJobs;
  std::string parallel;  // empty: CHUNKUP_PARALLEL_CHUNKS as set, else auto
  int retries = -1;      // -1: as many as --retry-for allows
  int retryForSeconds = 60;
  uint64_t bwlimitKiB = 0;  // KiB per second; 0: no limit
  std::string serviceUrl;  // a base URL, "" when not given
  JobRequest files;      // FILE arguments and what selects them
  std::vector<std::string> operands;  // ls and rm: their arguments
};

constexpr int kMaxJobs = 64;
constexpr int kMaxRetries = 10;
constexpr int kMaxRetryForSeconds = 86400;

// Parses argv. False with `*error` set for a usage error.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// `chunkup --help`.
extern const char kUsage[];

}  // namespace chunkup::cli
