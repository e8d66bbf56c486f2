/*
 * Prints one file's result as a single JSON object on one line of standard output, flushed at once
 * so a reader of the stream gets each result as soon as it is printed. The state is
 * "not-uploaded", "ok", "cancelled" or the file's own label, and only a result that is not ok
 * carries error and reason.
 */
#include <cstdio>

#include "tools/output/results.h"
#include "tools/output/text.h"

namespace chunkup::cli {

void PrintJson(const Job& job) {
  const UploadInfo& info = job.info;
  const bool ok = job.Ok();
  const auto textOrNull = [](const std::string& text) { return text.empty() ? std::string("null") : JsonQuote(text); };
  std::string state;
  if (!job.Uploads()) {
    state = "not-uploaded";
  } else if (ok) {
    state = "ok";
  } else {
    state = job.cancelled ? "cancelled" : job.label;
  }
  std::string out = "{\"file\":" + JsonQuote(job.arg) + ",\"path\":" + JsonQuote(job.path);
  out += ",\"state\":" + JsonQuote(state);
  out += std::string(",\"ok\":") + (ok ? "true" : "false");
  out += ",\"exitReason\":" + JsonQuote(ExitReasonOf(job.outcome));
  // The size the library reported wins; a file never uploaded, or one the library reported no size
  // for, gives the size found beforehand.
  out += ",\"fileSize\":" + std::to_string(job.Uploads() && info.fileSize != 0 ? info.fileSize : job.size);
  out += ",\"url\":" + (job.HasUrl() ? JsonQuote(chunkup_slot_text(&info.urlText)) : std::string("null"));
  out += ",\"linkid\":" + textOrNull(job.linkId);
  out += ",\"pageUrl\":" + textOrNull(job.pageUrl);
  out += std::string(",\"instant\":") + (ok && (job.instant || info.linkid.length != 0) ? "true" : "false");
  out += ",\"resumedBytes\":" + std::to_string(job.heldBytes);
  out += ",\"sentBytes\":" + std::to_string(job.sentBytes);
  out += ",\"tries\":" + std::to_string(job.tries.load());
  if (!ok) {
    // A file never uploaded has no state or reason of its own, so both fields carry its error.
    out += ",\"error\":" + JsonQuote(job.Uploads() ? state : job.error);
    out += ",\"reason\":" + JsonQuote(job.Uploads() ? job.reason : job.error);
  }
  out += "}";
  std::printf("%s\n", out.c_str());
  std::fflush(stdout);
}

}  // namespace chunkup::cli
