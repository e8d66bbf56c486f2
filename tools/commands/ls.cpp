// chunkup ls: the stored files, newest first, one line each ("LINKID  SIZE
// DATE  NAME  URL") or one JSON object per line.
#include <cstdio>
#include <ctime>

#include "tools/admin/service_client.h"
#include "tools/commands/commands.h"
#include "tools/output/text.h"
#include "tools/output/units.h"

namespace chunkup::cli {
namespace {

// Each request asks for at most this many files; the offset below advances by how many actually
// came back, so a service that returns shorter pages is still walked to the end.
constexpr int kPageSize = 1000;
// Caps the number of requests, so a service whose "total" keeps the loop going still gets at most
// this many pages fetched.
constexpr int kMaxPages = 1000;  // a listing that never ends stops here

}  // namespace

int ListCommand(const Options& options) {
  if (!options.operands.empty()) {
    std::fprintf(stderr, "chunkup: ls takes no arguments\nTry 'chunkup --help' for more.\n");
    return kExitUsage;
  }
  const AdminTarget target = AdminTargetFrom(options.serviceUrl);
  int64_t offset = 0;
  for (int page = 0; page < kMaxPages; ++page) {
    const Reply reply = Request(target, "GET", target.baseUrl + "/f/?format=json&limit=" + std::to_string(kPageSize) +
                                                   "&offset=" + std::to_string(offset));
    // Any page that cannot be fetched ends the command with that failure's exit status, even when
    // earlier pages were already printed.
    if (!reply.reached || reply.status != 200) {
      std::fprintf(stderr, "chunkup ls: %s\n", Problem(target, reply).c_str());
      return ExitCodeOf(OutcomeOf(reply), false);
    }
    Json::Value listing;
    if (!ParseObject(reply.body, &listing) || !listing["files"].isArray()) {
      std::fprintf(stderr, "chunkup ls: the service's answer is not a file listing\n");
      return kExitService;
    }
    const Json::Value& files = listing["files"];
    for (const Json::Value& file : files) {
      // Entries of the array that are not objects are skipped silently.
      if (!file.isObject()) continue;  // jsoncpp throws on a member of anything else
      const int64_t size = NumberMember(file, "size");
      const int64_t createdMs = NumberMember(file, "created_ms");
      if (options.json) {
        std::printf("{\"linkid\":%s,\"name\":%s,\"size\":%lld,\"createdMs\":%lld,\"url\":%s}\n",
                    JsonQuote(TextMember(file, "linkid")).c_str(), JsonQuote(TextMember(file, "name")).c_str(),
                    static_cast<long long>(size), static_cast<long long>(createdMs),
                    JsonQuote(TextMember(file, "url")).c_str());
        continue;
      }
      char when[32] = "";
      // created_ms is in milliseconds; integer division gives whole seconds (1700000000500 ms
      // becomes 1700000000 s), and if gmtime_r fails the date column stays empty.
      const std::time_t seconds = static_cast<std::time_t>(createdMs / 1000);
      std::tm tm{};
      if (gmtime_r(&seconds, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
      std::printf("%s  %10s  %s  %s  %s\n", Printable(TextMember(file, "linkid")).c_str(),
                  HumanBytes(static_cast<uint64_t>(size < 0 ? 0 : size)).c_str(), when,
                  Printable(TextMember(file, "name")).c_str(), Printable(TextMember(file, "url")).c_str());
    }
    offset += files.size();
    const int64_t total = NumberMember(listing, "total");
    // Stops on an empty page or once every file the service counted has come; with a total of 2500
    // the pages hold 1000, 1000 and 500, and the offset reaches 2500 after the third.
    if (files.empty() || offset >= total) return kExitOk;
  }
  // Reached only when kMaxPages pages came without the listing ending; it still counts as success.
  return kExitOk;
}

}  // namespace chunkup::cli
