// chunkup rm: deletes files by link id, or by the URL an upload printed.
#include <cstdio>
#include <vector>

#include "tools/admin/service_client.h"
#include "tools/commands/commands.h"
#include "tools/output/results.h"
#include "tools/output/text.h"

namespace chunkup::cli {

int RemoveCommand(const Options& options) {
  if (options.operands.empty()) {
    std::fprintf(stderr, "chunkup: rm needs a link id\nTry 'chunkup --help' for more.\n");
    return kExitUsage;
  }
  const AdminTarget target = AdminTargetFrom(options.serviceUrl);
  std::vector<Outcome> outcomes;
  size_t notLinkIds = 0;
  for (const std::string& given : options.operands) {
    // A link id is hexadecimal; anything else would change the address's meaning.
    const std::string id = given.find('/') != std::string::npos ? LinkIdOfUrl(given) : given;
    // An empty id (a URL that held none) is refused as well, before any request is made.
    if (id.empty() || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      std::fprintf(stderr, "chunkup rm: %s: not a link id\n", Printable(given).c_str());
      ++notLinkIds;
      continue;
    }
    const Reply reply = Request(target, "DELETE", target.baseUrl + "/f/" + id);
    if (reply.reached && reply.status == 200) {
      std::printf("%s: deleted\n", id.c_str());
      outcomes.push_back(Outcome::kOk);
    } else {
      std::fprintf(stderr, "chunkup rm: %s: %s\n", id.c_str(),
                   reply.status == 404 ? "no such file" : Problem(target, reply).c_str());
      outcomes.push_back(OutcomeOf(reply));
    }
  }
  // Any operand that was not a link id overrides the deletions' outcomes: all invalid gives the
  // usage status, and "rm abc zz" with abc deleted gives 1.
  if (notLinkIds == 0) return RunExitCode(outcomes, false, false);
  return outcomes.empty() ? kExitUsage : kExitSomeFailed;
}

}  // namespace chunkup::cli
