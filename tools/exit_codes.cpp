/*
 * Turns one Outcome into its exit status or its JSON word; kInterrupted becomes 143 when a SIGTERM
 * ended the run and 130 otherwise. The values after each switch are returned only for a value
 * outside the enum.
 */
#include "tools/exit_codes.h"

namespace chunkup::cli {

int ExitCodeOf(Outcome outcome, bool terminated) {
  switch (outcome) {
    case Outcome::kOk: return kExitOk;
    case Outcome::kLocalFile: return kExitLocalFile;
    case Outcome::kRefused: return kExitRefused;
    case Outcome::kService: return kExitService;
    case Outcome::kInterrupted: return terminated ? kExitTerminated : kExitInterrupted;
  }
  return kExitSomeFailed;
}

const char* ExitReasonOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk: return "ok";
    case Outcome::kLocalFile: return "local-file";
    case Outcome::kRefused: return "refused";
    case Outcome::kService: return "service";
    case Outcome::kInterrupted: return "interrupted";
  }
  return "unknown";
}

}  // namespace chunkup::cli
