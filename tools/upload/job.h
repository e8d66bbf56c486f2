// One file of an upload run: what the command line named, and what became of
// it. Shared by the workers that upload, the loop that follows the library,
// and the output.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chunkup.h"
#include "tools/exit_codes.h"
#include "tools/upload/request_log.h"

namespace chunkup::cli {

struct Job {
  std::string arg;    // as typed ("-" for stdin)
  std::string shown;  // arg made safe for a terminal
  std::string path;   // absolute, UTF-8: what the library reads
  std::u16string path16;
  std::string error;  // why it is not uploaded; empty when it is
  uint64_t size = 0;  // as found before the upload, shown while it waits

  // UploadFile is made twice per try, on two threads: the first call to come
  // back hands over the task identifier while the other one still blocks for
  // the whole upload (a second UploadFile for a path being uploaded returns
  // the running task's identifier at once). Which of the two is the upload
  // does not matter.
  std::atomic<uint32_t> ids[2]{0, 0};
  std::atomic<bool> returned[2]{false, false};

  // Written by the worker that uploads the file.
  std::atomic<bool> started{false};  // a worker has taken it; until then it waits its turn
  std::atomic<bool> over{false};     // no more tries: the last one's result stands
  std::atomic<int> tries{0};
  std::atomic<int64_t> retryAtMs{0};  // when the next try starts, while waiting for it
  // Written by the main thread from the request log: 1 when the last failed
  // request is worth another try, 0 when not, -1 while the log has no word.
  std::atomic<int> logSaysRetry{-1};

  // The main thread's.
  UploadInfo info{};              // last record read
  uint32_t infoId = 0;            // the task `info` is from
  std::vector<uint32_t> taskIds;  // every task of this file, in order
  bool cancelled = false;         // still running (or still waiting) when Ctrl-C came
  bool ended = false;             // its result has been worked out (and printed with --json)
  std::string reason;             // why it ended without a result URL
  std::string label;              // the final state word, once ended
  Outcome outcome = Outcome::kOk;  // once ended
  int printedStep = -1;           // plain-line progress: last 10 % step printed
  std::string printedLabel;
  bool resumeTold = false;
  uint64_t resumeShown = 0;       // what the note said the service held
  bool instant = false;           // the service held the whole file when the first try began
  uint64_t sentBytes = 0;         // chunk bytes the service accepted, over all tries
  uint64_t heldBytes = 0;         // what the service already held when the upload resumed
  std::string pageUrl;
  std::string linkId;             // from the library, else from the result URL

  uint32_t Id() const {
    for (int k = 0; k < 2; ++k)
      if (returned[k] && ids[k] != 0) return ids[k];
    return 0;
  }
  bool Done() const { return !Uploads() || over; }
  bool Uploads() const { return error.empty(); }
  bool HasUrl() const { return info.urlText.length != 0; }
  bool Ok() const { return Uploads() && HasUrl(); }
};

}  // namespace chunkup::cli
