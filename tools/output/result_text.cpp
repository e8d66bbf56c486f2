/*
 * Writes results for people to read. PrintText gives one file's result: a success goes to standard
 * output, a failure to standard error. SummaryLine counts over all files for one closing line.
 * LinkIdOfUrl takes the hex id after "/f/" in a result URL.
 */
#include <algorithm>
#include <cstdio>

#include "tools/output/results.h"
#include "tools/output/text.h"
#include "tools/output/units.h"

namespace chunkup::cli {

std::string LinkIdOfUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t at = url.find("/f/", scheme == std::string::npos ? 0 : scheme + 3);
  if (at == std::string::npos) return {};
  const std::string id = url.substr(at + 3, url.find('/', at + 3) - at - 3);
  if (id.empty() || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return {};
  return id;
}

void PrintText(const Job& job) {
  if (!job.Uploads()) return;
  const UploadInfo& info = job.info;
  if (job.HasUrl()) {
    // The URL and the link id come from the network: printed made safe too.
    std::printf("%s: %s %s", job.shown.c_str(), "ok", Printable(chunkup_slot_text(&info.urlText)).c_str());
    // A link id from the library means the service already held the file.
    if (info.linkid.length != 0) {
      std::printf(" (already held, link id %s)", Printable(job.linkId).c_str());
    } else if (!job.linkId.empty()) {
      std::printf(" (link id %s)", Printable(job.linkId).c_str());
    }
    // Resumed bytes are told only for a file that was not already held.
    if (job.heldBytes != 0 && info.linkid.length == 0) {
      std::printf(" (resumed: %s of %s already on the service)", HumanBytes(job.heldBytes).c_str(),
                  HumanBytes(info.fileSize).c_str());
    }
    if (job.tries > 1) std::printf(" (%d tries)", job.tries.load());
    std::printf("\n");
    if (!job.pageUrl.empty()) std::printf("  page: %s\n", Printable(job.pageUrl).c_str());
    return;
  }
  // Standard output is flushed before writing to standard error, so lines keep their order when
  // both streams go to one place.
  std::fflush(stdout);
  if (job.cancelled) {
    std::fprintf(stderr, "chunkup: %s: %s, no result URL\n", job.shown.c_str(), job.label.c_str());
  } else {
    std::fprintf(stderr, "chunkup: %s: %s, no result URL: %s\n", job.shown.c_str(), job.label.c_str(),
                 Printable(job.reason).c_str());
  }
  if (!job.pageUrl.empty()) std::fprintf(stderr, "  page: %s\n", Printable(job.pageUrl).c_str());
}

std::string SummaryLine(const std::vector<std::unique_ptr<Job>>& jobs, bool interrupted, double seconds,
                        bool showRate) {
  size_t ok = 0, instant = 0, resumed = 0, failed = 0, skipped = 0;
  uint64_t sent = 0;
  for (const auto& job : jobs) {
    const bool good = job->Ok();
    ok += good;
    instant += good && job->label == "done (instant)";
    // Instant files are left out, so a file counts as instant or resumed, never both.
    resumed += good && job->heldBytes != 0 && job->label != "done (instant)";
    failed += job->Uploads() && !good;
    skipped += !job->Uploads();
    sent += job->sentBytes;
  }
  std::string line = std::to_string(jobs.size()) + (jobs.size() == 1 ? " file: " : " files: ") + std::to_string(ok) +
                     " ok";
  if (instant || resumed) {
    line += " (" + std::to_string(instant) + " instant, " + std::to_string(resumed) + " resumed)";
  }
  // After an interrupt, the files not ok are called not finished rather than failed.
  if (failed) line += ", " + std::to_string(failed) + (interrupted ? " not finished" : " failed");
  if (skipped) line += ", " + std::to_string(skipped) + " not uploaded";
  char timing[64];
  std::snprintf(timing, sizeof timing, "%.1f s", seconds);
  line += "; " + HumanBytes(sent) + " sent in " + timing;
  // The rate is in KiB per second: 10485760 bytes in 2 s gives 5120. Runs under 0.05 s get no
  // rate, and the cap keeps the value within int32_t.
  if (showRate && seconds > 0.05) {
    const double rate = static_cast<double>(sent) / seconds / 1024.0;
    line += " (" + HumanRate(static_cast<int32_t>(std::min(rate, 2e9))) + ")";
  }
  return line;
}

}  // namespace chunkup::cli
