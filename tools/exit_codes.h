// The exit status of a run, one kind of failure each, as `chunkup --help`,
// the manual and the JSON's "exitReason" give them.
#pragma once

namespace chunkup::cli {

// What became of one file, worst last but for kInterrupted, which overrides.
enum class Outcome {
  kOk,           // it has a result URL
  kLocalFile,    // missing, unreadable, not a regular file, changed while sent
  kRefused,      // the service refused it (a 4xx other than 408 and 429)
  kService,      // the service failed or could not be reached (5xx, network, time-out)
  kInterrupted,  // Ctrl-C or SIGTERM came before it ended
};

constexpr int kExitOk = 0;
constexpr int kExitSomeFailed = 1;  // files ended in different ways: some fine, or failures of several kinds
constexpr int kExitUsage = 2;
constexpr int kExitLocalFile = 3;
constexpr int kExitRefused = 4;
constexpr int kExitService = 5;
constexpr int kExitInterrupted = 130;  // SIGINT: 128 + 2
constexpr int kExitTerminated = 143;   // SIGTERM: 128 + 15

// The exit status of a run where every file ended with `outcome`.
int ExitCodeOf(Outcome outcome, bool terminated);
// The word for `outcome` in the JSON ("ok", "local-file", "refused",
// "service", "interrupted").
const char* ExitReasonOf(Outcome outcome);

// The exit status of a whole run. `outcomes` holds one entry per file; a
// signal that came before every file was fine decides alone.
template <typename Outcomes>
int RunExitCode(const Outcomes& outcomes, bool interrupted, bool terminated) {
  bool anyOk = false, anyFailed = false, mixed = false;
  Outcome failure = Outcome::kOk;
  for (Outcome o : outcomes) {
    if (o == Outcome::kOk) {
      anyOk = true;
      continue;
    }
    if (anyFailed && o != failure) mixed = true;
    anyFailed = true;
    failure = o;
  }
  if (!anyFailed) return kExitOk;
  if (interrupted) return terminated ? kExitTerminated : kExitInterrupted;
  if (anyOk || mixed) return kExitSomeFailed;
  return ExitCodeOf(failure, terminated);
}

}  // namespace chunkup::cli
