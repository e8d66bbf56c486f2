// What a run prints once a file has ended (text or one JSON object), and
// the summary line. Results go to stdout, failures to stderr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/upload/job.h"

namespace chunkup::cli {

// The link id in a result URL ("http://host/f/LINKID/name"); "" when there is none.
std::string LinkIdOfUrl(const std::string& url);

// Text: "NAME: ok URL (link id ID)" on stdout, or the failure on stderr. A
// file that was never uploaded was reported when it was found, and prints
// nothing here.
void PrintText(const Job& job);
// One JSON object on stdout; every object has the same members, "error" and
// "reason" only when the file has no result URL.
void PrintJson(const Job& job);

// "3 files: 2 ok (1 instant, 1 resumed), 1 failed; 12.0 MiB sent in 3.2 s (3.7 MiB/s)"
std::string SummaryLine(const std::vector<std::unique_ptr<Job>>& jobs, bool interrupted, double seconds,
                        bool showRate);

}  // namespace chunkup::cli
