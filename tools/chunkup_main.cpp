// chunkup: uploads files with libchunkup and shows their progress. It uses
// the library only through its five exported functions.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "chunkup.h"
#include "tools/cli_text.h"
#include "tools/service_admin.h"

namespace {

using chunkup::cli::DisplayWidth;
using chunkup::cli::FailureFacts;
using chunkup::cli::FailureReason;
using chunkup::cli::HumanBytes;
using chunkup::cli::HumanRate;
using chunkup::cli::JsonQuote;
using chunkup::cli::Printable;
using chunkup::cli::ProgressFields;
using chunkup::cli::Reachability;
using chunkup::cli::ServiceAddress;
using chunkup::cli::StateName;
using chunkup::cli::TaskActivity;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
constexpr long kPollIntervalMs = 200;
constexpr int kDefaultJobs = 4;
// Each upload holds a few descriptors and three threads; far more at once
// only makes them compete for the same link.
constexpr int kMaxJobs = 64;
constexpr int kProbeTimeoutMs = 3000;
constexpr int kDefaultRetries = 3;
constexpr int kMaxRetries = 10;
constexpr long kFirstRetryDelayMs = 1000;
constexpr long kMaxRetryDelayMs = 30000;
constexpr uint64_t kChunkBytes = 4u << 20;  // the service's chunk size

const char kUsage[] =
    "Usage: chunkup [OPTIONS] FILE...\n"
    "       chunkup ls [--service URL] [--json]\n"
    "       chunkup rm [--service URL] LINKID...\n"
    "       chunkup --help | --version\n"
    "\n"
    "Uploads each FILE to the chunkup file service and prints each file's final\n"
    "state, result URL (and the link id when the service already held the file)\n"
    "and the address of its upload page, then a summary line.\n"
    "\n"
    "  -j, --jobs N     upload at most N files at once (default 4, at most 64);\n"
    "                   the others wait their turn\n"
    "  --parallel N|auto  chunks of one file in flight at once: N from 1 to 16, or\n"
    "                   auto (the default) to add more while they speed the\n"
    "                   upload up; helps most on a link with a long round trip\n"
    "  --service URL    the service's base URL (http:// or https://, or host:port\n"
    "                   for plain HTTP), for both the file service and its web site\n"
    "  --retries N      upload a failed file again up to N times (default 3, at\n"
    "                   most 10), after 1, 2, 4 ... seconds with some jitter; what\n"
    "                   the service already holds is not sent again\n"
    "  --bwlimit RATE   send at most RATE per second in all, shared by the files\n"
    "                   sent at once: 500k, 10M, 1.5G, or a number of KiB\n"
    "  --no-open        do not open the upload page in a browser (the default\n"
    "                   when neither DISPLAY nor WAYLAND_DISPLAY is set); a run\n"
    "                   opens one page at most, the first file's\n"
    "  --json           print one JSON object per file on stdout as that file\n"
    "                   ends, instead of text; progress then goes to stderr\n"
    "  -r, --recursive  a FILE that is a directory stands for every regular file\n"
    "                   under it (the service keeps only file names, not folders)\n"
    "  -q, --quiet      no progress, notes or summary; results and errors only\n"
    "  -v, --verbose    print every request the library makes (on stderr)\n"
    "  -V, --version    print the version and exit\n"
    "\n"
    "ls lists the files the service holds (newest first), rm deletes files by\n"
    "link id; a service on another machine wants its admin token in\n"
    "CHUNKUP_ADMIN_TOKEN. To upload a file named ls or rm, write ./ls.\n"
    "  -h, --help       show this text\n"
    "  --               end of options; later arguments are files\n"
    "\n"
    "On a terminal each file gets a live progress bar (percent, bytes, rate,\n"
    "ETA, state); otherwise progress is printed as plain lines. Ctrl-C cancels\n"
    "every upload and waits for them to end; a second Ctrl-C quits at once.\n"
    "\n"
    "Exit status: 0 when every file ended with a result URL, 1 when a file is\n"
    "missing, unreadable, empty or failed to upload, 2 for a usage error,\n"
    "130 when interrupted.\n";

std::atomic<int> g_interrupts{0};
std::atomic<bool> g_cursorHidden{false};
std::atomic<int> g_progressFd{STDOUT_FILENO};
// UploadFile calls made: each makes at most one task, and identifiers count
// up from 1 in this process, so 1 .. this covers every task there is.
std::atomic<uint32_t> g_uploadCalls{0};
// The request log this run made for itself, removed at the end.
char g_ownLog[4096];

void OnInterrupt(int) {
  if (g_interrupts.fetch_add(1) >= 1) {
    // Second Ctrl-C: quit at once. Only async-signal-safe calls here.
    if (g_cursorHidden) {
      const char show[] = "\x1b[?25h\n";
      ssize_t ignored = write(g_progressFd, show, sizeof show - 1);
      (void)ignored;
    }
    if (g_ownLog[0] != '\0') unlink(g_ownLog);
    _exit(kExitInterrupted);
  }
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One file on the command line.
struct Job {
  std::string arg;   // as typed
  std::string shown;  // arg made safe for a terminal
  std::string path;  // absolute, UTF-8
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
  // Written by the main thread from the request log: the status of the last
  // request of the upload that failed (0: none, or no status).
  std::atomic<int> failedStatus{0};

  // The main thread's.
  UploadInfo info{};         // last record read
  uint32_t infoId = 0;       // the task `info` is from
  std::vector<uint32_t> taskIds;  // every task of this file, in order
  bool cancelled = false;    // still running (or still waiting) when Ctrl-C came
  bool ended = false;        // its result has been worked out (and printed with --json)
  std::string reason;        // why it ended without a result URL
  std::string label;         // the final state word, once ended
  int printedStep = -1;      // plain-line progress: last 10 % step printed
  std::string printedLabel;
  bool resumeTold = false;
  bool instant = false;          // the service held the whole file when the first try began
  uint64_t sentBytes = 0;        // chunk bytes the service accepted, over all tries
  uint64_t heldBytes = 0;        // what the service already held when the upload resumed
  std::string pageUrl;

  uint32_t Id() const {
    for (int k = 0; k < 2; ++k)
      if (returned[k] && ids[k] != 0) return ids[k];
    return 0;
  }
  bool Done() const { return !Uploads() || over; }
  bool Uploads() const { return error.empty(); }
  bool HasUrl() const { return info.urlText.length != 0; }
};

int TerminalColumns(int fd) {
  struct winsize size;
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int TerminalRows(int fd) {
  struct winsize size;
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
  return 24;
}

void SleepMs(long ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);  // an interrupt cuts it short, which is fine
}

std::string CurrentDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size())) return buffer.data();
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// Why `path` cannot be uploaded, or "" when it can. The library registers a
// missing file and never finishes it, and reports nothing for an empty one,
// so both are refused here with a clear message.
std::string CheckFile(const std::string& path, uint64_t* size = nullptr) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (size) *size = static_cast<uint64_t>(st.st_size);
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  if (st.st_size == 0) return "file is empty; the library reports no result for an empty file";
  return {};
}

// The request log as this run reads it: what each task's requests did.
using Activities = std::map<uint32_t, chunkup::cli::TaskActivity>;

const TaskActivity* ActivityOf(const Job& job, const Activities& activities) {
  const auto it = activities.find(job.Id());
  return it == activities.end() ? nullptr : &it->second;
}

// The state word of a file that has ended.
std::string FinalLabel(const Job& job) {
  if (!job.Uploads()) return "error";
  if (job.HasUrl()) return job.instant || job.info.linkid.length != 0 ? "done (instant)" : "done";
  if (job.cancelled) return "cancelled";
  const int32_t state = job.info.state;
  return state == UPLOAD_STATE_OK || state == UPLOAD_STATE_NONE ? "failed" : StateName(state);
}

// What a file is doing, in one or two words. A failure shows only once the
// file has ended: until then the library may still be reporting, or the
// file waits for another try.
std::string Label(const Job& job, const TaskActivity* activity, bool haveLog, bool interrupted) {
  if (job.Done()) return job.ended ? job.label : FinalLabel(job);
  if (interrupted) return "cancelling";
  if (!job.started) return "waiting";
  if (const int64_t at = job.retryAtMs; at != 0) {
    const int64_t seconds = std::max<int64_t>(0, (at - NowMs() + 999) / 1000);
    return "retry in " + std::to_string(seconds) + " s";
  }
  const UploadInfo& info = job.info;
  if (job.Id() == 0 || info.fileSize == 0) return job.tries > 1 ? "retrying" : "starting";
  if (job.HasUrl() || info.state != UPLOAD_STATE_OK) return "reporting";
  if (haveLog) {
    if (!activity || activity->prepareStatus == 0) return info.percent == 0 ? "hashing" : "uploading";
    if (activity->prepareStatus == 409) return "instant";
    if (activity->commitSeen) return "committing";
  }
  return "uploading";
}

ProgressFields FieldsOf(const Job& job, const Activities& activities, bool haveLog, bool interrupted) {
  ProgressFields fields;
  fields.name = job.shown;
  fields.percent = job.info.percent;
  fields.fileSize = job.info.fileSize != 0 ? job.info.fileSize : job.size;
  fields.kibPerSecond = job.info.speed;
  fields.label = Label(job, ActivityOf(job, activities), haveLog, interrupted);
  fields.running = fields.label == "uploading";
  return fields;
}

class ProgressView {
 public:
  // Draws on `out`: a live block of bars on a terminal, plain lines otherwise.
  // A block taller than the screen cannot be redrawn in place, so many files
  // get plain lines even on a terminal.
  // `live` false keeps plain lines on a terminal too (with -v, whose lines
  // would break into the block).
  ProgressView(std::vector<std::unique_ptr<Job>>& jobs, FILE* out, const Activities& activities, bool haveLog,
               bool live)
      : m_jobs(jobs),
        m_out(out),
        m_activities(activities),
        m_haveLog(haveLog),
        m_terminal(live && isatty(fileno(out)) == 1 &&
                   static_cast<int>(jobs.size()) + 2 < TerminalRows(fileno(out))) {
    g_progressFd = fileno(out);
    for (const auto& job : m_jobs) m_longestName = std::max(m_longestName, DisplayWidth(job->shown));
  }

  void Draw(bool interrupted) {
    if (m_terminal) {
      DrawTerminal(interrupted);
    } else {
      DrawLines(interrupted);
    }
  }

  void Finish() {
    if (m_terminal && g_cursorHidden.exchange(false)) std::fputs("\x1b[?25h", m_out);
    std::fflush(m_out);
  }

  // A sentence about one file: a line of its own in plain output, the line
  // under the block on a terminal (the latest one).
  void Note(const std::string& text) {
    if (m_terminal) {
      m_note = text;
    } else {
      std::fprintf(m_out, "%s\n", text.c_str());
    }
  }

 private:
  void DrawTerminal(bool interrupted) {
    const int columns = TerminalColumns(fileno(m_out));
    // After a resize the terminal may have re-wrapped the old block, so moving
    // up over it could land anywhere: the new block starts below instead.
    if (columns != m_drawnColumns) m_drawnLines = 0;
    m_drawnColumns = columns;
    const chunkup::cli::LineLayout layout = chunkup::cli::ChooseLayout(columns, m_longestName);
    std::string out;
    if (!g_cursorHidden.exchange(true)) out += "\x1b[?25l";
    if (m_drawnLines > 0) out += "\x1b[" + std::to_string(m_drawnLines) + "A";
    for (const auto& job : m_jobs) {
      out += "\r\x1b[2K" + chunkup::cli::ProgressLine(FieldsOf(*job, m_activities, m_haveLog, interrupted), layout, columns) + "\n";
    }
    if (interrupted && !m_toldCancel) {
      m_toldCancel = true;
      m_note = "cancelling: waiting for the uploads to end (Ctrl-C again quits at once)";
    }
    int noteLines = 0;
    if (!m_note.empty()) {
      out += "\r\x1b[2K" + chunkup::cli::FitRight(m_note, columns - 1) + "\n";
      noteLines = 1;
    }
    m_drawnLines = static_cast<int>(m_jobs.size()) + noteLines;
    std::fputs(out.c_str(), m_out);
    std::fflush(m_out);
  }

  void DrawLines(bool interrupted) {
    if (interrupted && !m_toldCancel) {
      m_toldCancel = true;
      std::fprintf(m_out, "cancelling: waiting for the uploads to end\n");
    }
    for (const auto& job : m_jobs) {
      if (!job->Uploads()) continue;
      const ProgressFields fields = FieldsOf(*job, m_activities, m_haveLog, interrupted);
      // A file waiting its turn has nothing to say yet; with hundreds of
      // files a line each would bury the ones that move.
      if (fields.label == "waiting") continue;
      const int step = fields.percent / 10;
      if (step == job->printedStep && fields.label == job->printedLabel) continue;
      job->printedStep = step;
      job->printedLabel = fields.label;
      const uint64_t done = fields.fileSize / 100 * static_cast<uint64_t>(std::clamp(fields.percent, 0, 100)) +
                            fields.fileSize % 100 * static_cast<uint64_t>(std::clamp(fields.percent, 0, 100)) / 100;
      std::string line = job->shown + ": " + std::to_string(fields.percent) + "% (" + HumanBytes(done) + " of " +
                         HumanBytes(fields.fileSize) + ")";
      if (fields.running) {
        line += ", " + HumanRate(fields.kibPerSecond) + ", ETA " +
                chunkup::cli::Eta(fields.fileSize - done, fields.kibPerSecond);
      }
      line += ", " + fields.label + "\n";
      std::fputs(line.c_str(), m_out);
    }
    std::fflush(m_out);
  }

  std::vector<std::unique_ptr<Job>>& m_jobs;
  FILE* const m_out;
  const Activities& m_activities;
  const bool m_haveLog;
  const bool m_terminal;
  int m_longestName = 0;
  int m_drawnLines = 0;
  int m_drawnColumns = 0;
  bool m_toldCancel = false;
  std::string m_note;
};

// Whether a TCP connection to the service can be made at all. Asked only
// after an upload failed without a more precise state: the library reports
// "failed" alike for a refused connection, an unknown host and a rejected
// certificate, and the user needs to know which.
Reachability ProbeService(const ServiceAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found) != 0 || !found) {
    return Reachability::kUnresolved;
  }
  Reachability result = Reachability::kUnreachable;
  for (addrinfo* a = found; a && result != Reachability::kConnected; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, kProbeTimeoutMs) == 1) {
          socklen_t length = sizeof error;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        } else {
          error = ETIMEDOUT;
        }
      }
    }
    close(fd);
    if (error == 0) {
      result = Reachability::kConnected;
    } else if (error == ECONNREFUSED) {
      result = Reachability::kRefused;
    }
  }
  freeaddrinfo(found);
  return result;
}

// "8.0 MiB of 20.0 MiB already on the service"
std::string HeldWords(const Job& job) {
  return HumanBytes(job.heldBytes) + " of " + HumanBytes(job.info.fileSize) + " already on the service";
}

void PrintText(const Job& job) {
  if (!job.Uploads()) {
    std::printf("%s: not uploaded (%s)\n", job.shown.c_str(), job.error.c_str());
    return;
  }
  const UploadInfo& info = job.info;
  if (job.HasUrl()) {
    // The URL and the link id come from the network: printed made safe too.
    std::printf("%s: %s %s", job.shown.c_str(), StateName(info.state),
                Printable(chunkup_slot_text(&info.urlText)).c_str());
    if (info.linkid.length != 0) {
      std::printf(" (already held, link id %s)", Printable(chunkup_slot_text(&info.linkid)).c_str());
    } else if (job.heldBytes != 0) {
      std::printf(" (resumed: %s)", HeldWords(job).c_str());
    }
    if (job.tries > 1) std::printf(" (%d tries)", job.tries.load());
    std::printf("\n");
  } else if (job.cancelled) {
    std::printf("%s: %s, no result URL\n", job.shown.c_str(), job.label.c_str());
  } else {
    std::printf("%s: %s, no result URL: %s\n", job.shown.c_str(), job.label.c_str(), Printable(job.reason).c_str());
  }
  if (!job.pageUrl.empty()) std::printf("  page: %s\n", Printable(job.pageUrl).c_str());
}

// Every object has the same members; "error" and "reason" only when the file
// has no result URL.
void PrintJson(const Job& job) {
  const UploadInfo& info = job.info;
  const bool ok = job.Uploads() && job.HasUrl();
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
  out += ",\"fileSize\":" + std::to_string(job.Uploads() && info.fileSize != 0 ? info.fileSize : job.size);
  out += ",\"url\":" + (job.HasUrl() ? JsonQuote(chunkup_slot_text(&info.urlText)) : std::string("null"));
  out += ",\"linkid\":" + (info.linkid.length ? JsonQuote(chunkup_slot_text(&info.linkid)) : std::string("null"));
  out += ",\"pageUrl\":" + textOrNull(job.pageUrl);
  out += std::string(",\"instant\":") + (ok && (job.instant || info.linkid.length != 0) ? "true" : "false");
  out += ",\"resumedBytes\":" + std::to_string(job.heldBytes);
  out += ",\"sentBytes\":" + std::to_string(job.sentBytes);
  out += ",\"tries\":" + std::to_string(job.tries.load());
  if (!ok) {
    out += ",\"error\":" + JsonQuote(job.Uploads() ? state : job.error);
    out += ",\"reason\":" + JsonQuote(job.Uploads() ? job.reason : job.error);
  }
  out += "}";
  std::printf("%s\n", out.c_str());
  std::fflush(stdout);
}

// "--name VALUE" or "--name=VALUE" at argv[*i]; advances *i past a separate
// value. False when `arg` is not this option.
bool OptionValue(int argc, char** argv, int* i, const char* shortName, const char* longName, std::string* value,
                 bool* missing) {
  const std::string arg = argv[*i];
  const std::string withEquals = std::string(longName) + "=";
  if (arg.rfind(withEquals, 0) == 0) {
    *value = arg.substr(withEquals.size());
    return true;
  }
  if (arg != longName && (!shortName || arg != shortName)) return false;
  if (*i + 1 >= argc) {
    *missing = true;
    return true;
  }
  *value = argv[++*i];
  return true;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "chunkup: %s\nTry 'chunkup --help' for more.\n", Printable(message).c_str());
  return kExitUsage;
}

// Whether a try that ended so is worth another one: the network or the
// service may be back. A file that cannot be read, a request the service
// refuses as such (4xx) and a cancel end the file.
bool WorthAnotherTry(const UploadInfo& info, int failedStatus) {
  switch (info.state) {
    case UPLOAD_STATE_TIMEOUT:
    case UPLOAD_STATE_FAILED:
    case UPLOAD_STATE_TRANSFER_FAILED:
      return true;
    case UPLOAD_STATE_REFUSED:
      return !(failedStatus >= 400 && failedStatus < 500 && failedStatus != 408 && failedStatus != 429);
    default:
      return false;
  }
}

// Waits `ms`, in short steps so that Ctrl-C is not held up; false when
// interrupted.
bool WaitUnlessInterrupted(int64_t ms) {
  const int64_t until = NowMs() + ms;
  while (g_interrupts == 0) {
    const int64_t left = until - NowMs();
    if (left <= 0) return true;
    SleepMs(std::min<int64_t>(left, 100));
  }
  return false;
}

// One try: returns when its UploadFile calls have.
void RunOnce(Job& job) {
  for (int k = 0; k < 2; ++k) {
    job.returned[k] = false;
    job.ids[k] = 0;
  }
  // After an interrupt a file that has not started yet stays out: its call
  // could start a fresh upload of a cancelled file.
  const auto call = [&job](int k) {
    uint32_t id = 0;
    if (g_interrupts == 0) {
      g_uploadCalls.fetch_add(1);
      UploadFile(job.path16.c_str(), &id, 0);
    }
    job.ids[k] = id;
    job.returned[k] = true;
  };
  std::thread second;
  try {
    second = std::thread(call, 1);
  } catch (const std::system_error&) {
    // No thread to spare: the identifier then comes back only at the end,
    // and the file shows "starting" until then.
    job.returned[1] = true;
  }
  call(0);
  if (second.joinable()) second.join();
}

// Runs one file's upload on the calling worker, trying again after a
// failure up to `retries` times, and returns when it is over. A new try
// starts a new task for the same path; the service then asks only for the
// chunks it does not hold yet.
void RunJob(Job& job, int retries, std::mt19937& random) {
  job.started = true;
  for (int attempt = 1;; ++attempt) {
    job.tries = attempt;
    RunOnce(job);
    const uint32_t id = job.Id();
    UploadInfo info{};
    if (id != 0) GetUploadInfo(id, &info);
    if (id == 0 || info.urlText.length != 0 || attempt > retries || g_interrupts != 0) break;
    if (!WorthAnotherTry(info, 0) || !CheckFile(job.path).empty()) break;
    // 1, 2, 4 ... seconds, each somewhere between half and all of that, so
    // that many clients do not come back at the same moment.
    const int64_t full = std::min<int64_t>(kMaxRetryDelayMs, kFirstRetryDelayMs << std::min(attempt - 1, 10));
    const int64_t delay = full / 2 + std::uniform_int_distribution<int64_t>(0, full / 2)(random);
    job.retryAtMs = NowMs() + delay;
    // The main thread reads the request log within a poll or two; its word
    // on the failed request decides whether a try is worth it at all.
    const int64_t firstPart = std::min<int64_t>(delay, 3 * kPollIntervalMs);
    const bool waited = WaitUnlessInterrupted(firstPart);
    const bool worth = WorthAnotherTry(info, job.failedStatus);
    if (!waited || !worth || !WaitUnlessInterrupted(delay - firstPart)) {
      job.retryAtMs = 0;
      break;
    }
    job.retryAtMs = 0;
    // The ended task makes way for a new upload of the same path only once
    // it is cancelled.
    CancelUpload(id);
  }
  job.over = true;
}

// The library's request log as this run reads it: only what was appended
// since the run began, whole lines at a time.
class LogReader {
 public:
  explicit LogReader(std::string path) : m_path(std::move(path)) {
    struct stat st;
    if (stat(m_path.c_str(), &st) == 0) m_offset = static_cast<uint64_t>(st.st_size);
  }
  ~LogReader() {
    if (m_fd >= 0) close(m_fd);
  }
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // Calls `line` for each new complete line.
  template <typename Each>
  void Read(Each&& line) {
    if (m_fd < 0) {
      m_fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (m_fd < 0) return;  // not made yet: no request so far
      if (lseek(m_fd, static_cast<off_t>(m_offset), SEEK_SET) < 0) return;
    }
    char buffer[65536];
    for (;;) {
      const ssize_t got = read(m_fd, buffer, sizeof buffer);
      if (got <= 0) break;
      m_partial.append(buffer, static_cast<size_t>(got));
      // A runaway line (not the library's) is dropped rather than kept.
      if (m_partial.size() > (1u << 20)) m_partial.clear();
    }
    size_t start = 0;
    for (size_t end; (end = m_partial.find('\n', start)) != std::string::npos; start = end + 1) {
      line(m_partial.substr(start, end - start));
    }
    m_partial.erase(0, start);
  }

 private:
  const std::string m_path;
  uint64_t m_offset = 0;
  int m_fd = -1;
  std::string m_partial;
};

// Shows `url` in the user's browser, as the library would: xdg-open with an
// argv, never through a shell, its output thrown away.
void OpenInBrowser(const std::string& url) {
  if (url.empty()) return;
  std::string copy = url;
  char program[] = "xdg-open";
  char* argv[] = {program, copy.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Reaped by a thread of its own, or by init once this program has ended.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// A whole number from `low` to `high`.
bool WholeNumber(const std::string& value, long low, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || n < low || n > high) return false;
  *out = n;
  return true;
}

// How many chunk PUTs of one file the library keeps in flight, as
// CHUNKUP_PARALLEL_CHUNKS says (see the library's header): the number, or
// automatic (at most 16), or else one.
struct ChunksInFlight {
  uint64_t most = 1;
  bool automatic = false;
};
ChunksInFlight ChunksInFlightSetting() {
  std::string setting;
  if (const char* value = std::getenv("CHUNKUP_PARALLEL_CHUNKS")) setting = value;
  for (char& c : setting) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (setting == "auto") return ChunksInFlight{16, true};
  long count = 0;
  if (!setting.empty() && setting[0] >= '1' && setting[0] <= '9' && WholeNumber(setting, 1, 16, &count))
    return ChunksInFlight{static_cast<uint64_t>(count), false};
  return ChunksInFlight{};
}

// A private request log for this run, in $TMPDIR (or /tmp); "" when none
// can be made.
std::string MakeOwnLog() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/chunkup-requests-XXXXXX";
  if (pattern.size() >= sizeof g_ownLog) return {};
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return {};
  close(fd);
  std::memcpy(g_ownLog, name.data(), name.size());
  return name.data();
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool noOpen = false;
  bool quiet = false;
  bool verbose = false;
  bool recursive = false;
  int jobLimit = kDefaultJobs;
  std::string parallel;  // empty: CHUNKUP_PARALLEL_CHUNKS as set, else auto
  int retries = kDefaultRetries;
  uint64_t bwlimitKiB = 0;
  std::string serviceUrl;
  std::vector<std::string> args;
  bool options = true;
  // "chunkup ls" and "chunkup rm": the first word only.
  std::string command;
  if (argc > 1 && (std::strcmp(argv[1], "ls") == 0 || std::strcmp(argv[1], "rm") == 0)) command = argv[1];
  for (int i = command.empty() ? 1 : 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool missing = false;
    long number = 0;
    // "-j4" as "-j 4".
    if (options && arg.size() > 2 && arg.rfind("-j", 0) == 0) {
      value = arg.substr(2);
      arg = "-j";
    }
    if (!options || arg.size() < 2 || arg[0] != '-') {
      args.push_back(arg);
    } else if (arg == "--") {
      options = false;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "--version" || arg == "-V") {
      std::printf("chunkup %s\n", CHUNKUP_VERSION);
      return kExitOk;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--no-open") {
      noOpen = true;
    } else if (arg == "--quiet" || arg == "-q") {
      quiet = true;
    } else if (arg == "--verbose" || arg == "-v") {
      verbose = true;
    } else if (arg == "--recursive" || arg == "-r") {
      recursive = true;
    } else if (arg == "-j" && !value.empty()) {
      if (!WholeNumber(value, 1, kMaxJobs, &number)) {
        return UsageError("--jobs takes a whole number from 1 to " + std::to_string(kMaxJobs) + ", not '" + value +
                          "'");
      }
      jobLimit = static_cast<int>(number);
    } else if (OptionValue(argc, argv, &i, "-j", "--jobs", &value, &missing)) {
      if (missing) return UsageError("--jobs needs a number");
      if (!WholeNumber(value, 1, kMaxJobs, &number)) {
        return UsageError("--jobs takes a whole number from 1 to " + std::to_string(kMaxJobs) + ", not '" + value +
                          "'");
      }
      jobLimit = static_cast<int>(number);
    } else if (OptionValue(argc, argv, &i, nullptr, "--retries", &value, &missing)) {
      if (missing) return UsageError("--retries needs a number");
      if (!WholeNumber(value, 0, kMaxRetries, &number)) {
        return UsageError("--retries takes a whole number from 0 to " + std::to_string(kMaxRetries) + ", not '" +
                          value + "'");
      }
      retries = static_cast<int>(number);
    } else if (OptionValue(argc, argv, &i, nullptr, "--bwlimit", &value, &missing)) {
      if (missing) return UsageError("--bwlimit needs a rate");
      if (!chunkup::cli::ParseRate(value, &bwlimitKiB)) {
        return UsageError("--bwlimit takes a rate such as 500k, 10M or 1G (per second), not '" + value + "'");
      }
    } else if (OptionValue(argc, argv, &i, nullptr, "--parallel", &value, &missing)) {
      if (missing) return UsageError("--parallel needs a number or auto");
      // Plain digits (no sign, no leading zero or space), or the word auto.
      const bool isNumber = !value.empty() && value[0] >= '1' && value[0] <= '9' && WholeNumber(value, 1, 16, &number);
      if (!isNumber && value != "auto") return UsageError("--parallel takes 1 to 16 or auto, not '" + value + "'");
      parallel = isNumber ? std::to_string(number) : value;
    } else if (OptionValue(argc, argv, &i, nullptr, "--service", &value, &missing)) {
      if (missing) return UsageError("--service needs a URL");
      // "host:port" is plain HTTP, as in CHUNKUP_FILE_SERVICE_HOST.
      if (value.find("://") == std::string::npos) value = "http://" + value;
      ServiceAddress address;
      if (!chunkup::cli::ParseServiceAddress(value, &address)) {
        return UsageError("--service takes an http:// or https:// URL or a host:port, not '" + value + "'");
      }
      while (!value.empty() && value.back() == '/') value.pop_back();
      serviceUrl = value;
    } else {
      return UsageError("unknown option '" + arg + "'");
    }
  }
  const auto unsetVariable = [](const char* name) {
    const char* value = std::getenv(name);
    return !value || !*value;
  };
  if (!command.empty()) {
    chunkup::cli::AdminTarget target;
    target.baseUrl = serviceUrl;
    if (target.baseUrl.empty()) {
      target.baseUrl = unsetVariable("CHUNKUP_FILE_SERVICE_HOST") ? CHUNKUP_DEFAULT_FILE_SERVICE
                                                                  : std::getenv("CHUNKUP_FILE_SERVICE_HOST");
      if (target.baseUrl.find("://") == std::string::npos) target.baseUrl = "http://" + target.baseUrl;
      while (!target.baseUrl.empty() && target.baseUrl.back() == '/') target.baseUrl.pop_back();
    }
    if (!unsetVariable("CHUNKUP_ADMIN_TOKEN")) target.token = std::getenv("CHUNKUP_ADMIN_TOKEN");
    if (!unsetVariable("CHUNKUP_CA_FILE")) target.caFile = std::getenv("CHUNKUP_CA_FILE");
    if (command == "ls") {
      if (!args.empty()) return UsageError("ls takes no arguments");
      return chunkup::cli::ListFiles(target, json);
    }
    if (args.empty()) return UsageError("rm needs a link id");
    return chunkup::cli::RemoveFiles(target, args);
  }
  if (args.empty()) return UsageError("no file given");

  // The library reads these when each upload starts; set before any starts.
  if (!serviceUrl.empty()) {
    // chunkup-service serves the file service and the web site on one address.
    setenv("CHUNKUP_FILE_SERVICE_HOST", serviceUrl.c_str(), 1);
    setenv("CHUNKUP_WEB_BASE_URL", serviceUrl.c_str(), 1);
  }
  // Our own host opts into chunks side by side; a value the user set still wins.
  if (!parallel.empty()) {
    setenv("CHUNKUP_PARALLEL_CHUNKS", parallel.c_str(), 1);
  } else {
    setenv("CHUNKUP_PARALLEL_CHUNKS", "auto", 0);
  }
  // An upload's reports in one request once it has ended: the page ends the
  // same, and each file is done two round trips sooner.
  setenv("CHUNKUP_SINGLE_REPORT", "1", 0);
  const auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return !value || !*value;
  };
  // The request log tells this program what the library is doing and why a
  // request failed; a log the user asked for is read, else a private one is
  // made for the run.
  std::string logPath;
  if (!unset("CHUNKUP_LOG")) {
    logPath = std::getenv("CHUNKUP_LOG");
  } else {
    logPath = MakeOwnLog();
    if (!logPath.empty()) setenv("CHUNKUP_LOG", logPath.c_str(), 1);
  }
  const bool haveLog = !logPath.empty();
  // One page per run at most: this program opens the page of the first file
  // the web site takes a report for (it learns the address from the log), so
  // the library opens none.
  bool openPage;
  if (noOpen) {
    openPage = false;
  } else if (!unset("CHUNKUP_OPEN_PAGE")) {
    openPage = std::strcmp(std::getenv("CHUNKUP_OPEN_PAGE"), "0") != 0;  // the user's word wins
  } else {
    openPage = !unset("DISPLAY") || !unset("WAYLAND_DISPLAY");  // a screen to show a browser on
  }
  if (haveLog || !openPage) setenv("CHUNKUP_OPEN_PAGE", "0", 1);
  // The address the messages name: what the library will use.
  std::string serviceForWords = CHUNKUP_DEFAULT_FILE_SERVICE;
  if (!unset("CHUNKUP_FILE_SERVICE_HOST")) serviceForWords = std::getenv("CHUNKUP_FILE_SERVICE_HOST");

  // With -r a directory stands for the regular files under it, in name
  // order; links to directories are not followed, so a loop cannot recur.
  std::vector<std::string> files;
  for (const std::string& arg : args) {
    struct stat st;
    if (!recursive || stat(arg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      files.push_back(arg);
      continue;
    }
    std::vector<std::string> found;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(arg, std::filesystem::directory_options::skip_permission_denied,
                                                     error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file(error)) found.push_back(it->path().string());
    }
    if (error) std::fprintf(stderr, "chunkup: %s: %s\n", Printable(arg).c_str(), error.message().c_str());
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }

  const std::string cwd = CurrentDirectory();
  std::vector<std::unique_ptr<Job>> jobs;
  std::set<std::string> seen;
  std::map<std::string, std::vector<std::string>> byName;  // file name -> the paths shown
  for (const std::string& arg : files) {
    auto job = std::make_unique<Job>();
    job->arg = arg;
    job->shown = Printable(arg);
    if (arg[0] != '/' && cwd.empty()) {
      job->error = "cannot read the current directory to make the path absolute";
    } else {
      job->path = chunkup::cli::AbsolutePath(arg, cwd);
      if (!seen.insert(job->path).second) continue;  // listed twice: one upload
      if (!chunkup::cli::Utf8ToUtf16(job->path, &job->path16)) {
        job->error = "file name is not valid UTF-8";
      } else {
        job->error = CheckFile(job->path, &job->size);
        if (job->error == "is a directory" && !recursive) job->error += " (-r uploads the files in it)";
      }
    }
    if (!job->Uploads()) std::fprintf(stderr, "chunkup: %s: %s\n", job->shown.c_str(), job->error.c_str());
    if (job->Uploads()) byName[job->path.substr(job->path.rfind('/') + 1)].push_back(job->shown);
    jobs.push_back(std::move(job));
  }
  // The service keeps a file's name, not its folder: say so where names repeat.
  for (const auto& [name, shown] : byName) {
    if (shown.size() < 2 || quiet) continue;
    std::string list;
    for (size_t i = 0; i < shown.size() && i < 3; ++i) list += (i ? ", " : "") + shown[i];
    if (shown.size() > 3) list += ", ...";
    std::fprintf(stderr,
                 "chunkup: note: %zu files are named %s (%s); the service keeps only the name, so each is stored "
                 "as %s, with an address of its own\n",
                 shown.size(), Printable(name).c_str(), list.c_str(), Printable(name).c_str());
  }

  std::vector<Job*> queue;
  for (auto& job : jobs)
    if (job->Uploads()) queue.push_back(job.get());
  const size_t uploads = queue.size();
  const size_t workerCount = std::min(uploads, static_cast<size_t>(jobLimit));
  if (bwlimitKiB != 0) {
    // libcurl caps each transfer; the files sent at once, and their chunks in
    // flight, share the rate. A fixed count divides it; auto would change the
    // count underway, so a capped run sends one chunk at a time unless told.
    uint64_t chunksInFlight = ChunksInFlightSetting().most;
    if (ChunksInFlightSetting().automatic) {
      setenv("CHUNKUP_PARALLEL_CHUNKS", "1", 1);
      chunksInFlight = 1;
    }
    const uint64_t each =
        std::max<uint64_t>(1, bwlimitKiB / (std::max<size_t>(workerCount, 1) * chunksInFlight));
    setenv("CURL_UPLOAD_SPEEDLIMIT", std::to_string(each).c_str(), 1);
  }

  // Ctrl-C and SIGTERM reach the main thread only: the workers and the
  // library's threads inherit a mask that blocks them.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  struct sigaction action{};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);

  const int64_t startMs = NowMs();
  // At most jobLimit files upload at once: each worker takes the next file
  // when its current one is over.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t w = 0; w < workerCount; ++w) {
    workers.emplace_back([&queue, &next, retries, seed = std::random_device{}()] {
      std::mt19937 random(seed);
      for (size_t i; (i = next.fetch_add(1)) < queue.size();) RunJob(*queue[i], retries, random);
    });
  }
  pthread_sigmask(SIG_UNBLOCK, &interrupts, nullptr);

  // With --json, stdout carries only the JSON objects; progress goes to stderr.
  Activities activities;
  std::optional<LogReader> log;
  if (haveLog) log.emplace(logPath);
  std::unique_ptr<ProgressView> view;
  if (!quiet) view = std::make_unique<ProgressView>(jobs, json ? stderr : stdout, activities, haveLog, !verbose);

  ServiceAddress address;
  const bool addressKnown = chunkup::cli::ParseServiceAddress(serviceForWords, &address);
  std::optional<Reachability> reach;  // the network is asked at most once
  bool pageOpened = false;

  // Works out how a file ended: its state word, why it failed, what it sent.
  const auto conclude = [&](Job& job) {
    job.label = FinalLabel(job);
    uint64_t sent = 0;
    for (uint32_t id : job.taskIds) {
      const auto it = activities.find(id);
      if (it != activities.end()) sent += it->second.chunkBytesSent;
    }
    job.sentBytes = sent;
    if (!job.taskIds.empty()) {
      const auto first = activities.find(job.taskIds.front());
      job.instant = first != activities.end() && first->second.prepareStatus == 409;
    }
    const TaskActivity* last = ActivityOf(job, activities);
    // A page the web site never accepted a report for shows nothing.
    if (last && last->reportAccepted) job.pageUrl = last->PageUrl();
    if (job.HasUrl() && !job.instant && last && last->prepareStatus == 200 && job.info.fileSize > sent) {
      job.heldBytes = job.info.fileSize - sent;
    }
    if (!job.Uploads() || job.HasUrl()) return;
    FailureFacts facts;
    facts.state = job.info.state;
    facts.cancelled = job.cancelled;
    facts.service = addressKnown ? address.HostPort() : Printable(serviceForWords);
    facts.https = addressKnown && address.scheme == "https";
    facts.tries = job.tries;
    if (last) facts.lastFailure = last->lastUploadFailure;
    // A file that could not be read ends "failed" (while hashed) or
    // "transfer-failed" (a chunk): if it cannot be read now, that is the news.
    if (facts.state != UPLOAD_STATE_TIMEOUT && facts.state != UPLOAD_STATE_REFUSED && !facts.cancelled) {
      facts.fileError = CheckFile(job.path);
    }
    const bool logSaysWhy = facts.lastFailure && facts.lastFailure->error.find("onnect") == std::string::npos;
    if (facts.state == UPLOAD_STATE_FAILED && !facts.cancelled && facts.fileError.empty() && addressKnown &&
        !logSaysWhy) {
      if (!reach) reach = ProbeService(address);
      facts.reach = *reach;
    }
    job.reason = FailureReason(facts);
  };

  const auto jobOfTask = [&](uint32_t id) -> Job* {
    for (auto& job : jobs)
      if (std::find(job->taskIds.begin(), job->taskIds.end(), id) != job->taskIds.end()) return job.get();
    return nullptr;
  };

  for (;;) {
    // Once interrupted, a worker finds every file it has not taken yet over
    // at once (RunJob makes no call), so the loop still ends.
    const bool done = std::all_of(jobs.begin(), jobs.end(), [](const auto& job) { return job->Done(); });
    const bool interrupted = g_interrupts > 0;
    if (interrupted) {
      for (auto& job : jobs)
        if (!job->Done()) job->cancelled = true;
      for (uint32_t id = 1; id <= g_uploadCalls; ++id) CancelUpload(id);
    }
    for (auto& job : jobs) {
      const uint32_t id = job->Id();
      if (id == 0) continue;
      if (id != job->infoId) {
        job->infoId = id;
        job->info = UploadInfo{};
        job->taskIds.push_back(id);
      }
      GetUploadInfo(id, &job->info);
    }
    if (log) {
      log->Read([&](const std::string& text) {
        chunkup::cli::LogLine line;
        if (!chunkup::cli::ParseLogLine(text, &line)) return;
        activities[line.task].Add(line);
        if (verbose) {
          const Job* job = jobOfTask(line.task);
          const size_t space = text.find(' ');
          std::fprintf(stderr, "chunkup: %s: %s\n", job ? job->shown.c_str() : "?",
                       Printable(text.substr(space + 1)).c_str());
        }
      });
    }
    for (auto& job : jobs) {
      const TaskActivity* activity = ActivityOf(*job, activities);
      if (!activity) continue;
      job->failedStatus = activity->lastUploadFailure ? activity->lastUploadFailure->status : 0;
      // After the prepare answer the progress starts at what the service
      // already holds: say so, once, while the rest goes up. The progress
      // also counts the chunks in flight, whose lines are not in the log yet,
      // so that many chunks less is what the service surely holds; the
      // result line gives the exact figure.
      if (!job->resumeTold && activity->prepareStatus == 200 && job->info.fileSize != 0 && !job->Done()) {
        const uint64_t percent = static_cast<uint64_t>(std::clamp(job->info.percent, 0, 100));
        const uint64_t shown = job->info.fileSize / 100 * percent + job->info.fileSize % 100 * percent / 100;
        static const uint64_t inFlightMost = ChunksInFlightSetting().most;  // set before any upload starts
        const uint64_t logged = activity->chunkBytesSent + kChunkBytes * inFlightMost;
        const uint64_t held = shown > logged ? (shown - logged) / kChunkBytes * kChunkBytes : 0;
        if (held != 0 && view) {
          job->resumeTold = true;
          view->Note(job->shown + ": resuming, at least " + HumanBytes(held) + " of " +
                     HumanBytes(job->info.fileSize) + " already on the service");
        }
      }
      if (openPage && !pageOpened && activity->reportAccepted) {
        pageOpened = true;
        OpenInBrowser(activity->PageUrl());
      }
    }
    for (auto& job : jobs) {
      if (!job->Done() || job->ended) continue;
      conclude(*job);
      job->ended = true;
      if (json) PrintJson(*job);
    }
    if (view) view->Draw(interrupted);
    if (done) break;
    SleepMs(kPollIntervalMs);
  }
  for (auto& worker : workers) worker.join();
  if (view) view->Finish();
  if (g_ownLog[0] != '\0') unlink(g_ownLog);

  bool allOk = true;
  size_t ok = 0, instant = 0, resumed = 0, failed = 0, skipped = 0;
  uint64_t sent = 0;
  for (const auto& job : jobs) {
    if (!json) PrintText(*job);
    const bool good = job->Uploads() && job->HasUrl();
    allOk = allOk && good;
    ok += good;
    instant += good && job->label == "done (instant)";
    resumed += good && job->heldBytes != 0;
    failed += job->Uploads() && !good;
    skipped += !job->Uploads();
    sent += job->sentBytes;
  }
  if (!json && !quiet) {
    // "3 files: 2 ok (1 instant, 1 resumed), 1 failed; 12.0 MiB sent in 3.2 s (3.7 MiB/s)"
    const double seconds = static_cast<double>(NowMs() - startMs) / 1000.0;
    std::string line = std::to_string(jobs.size()) + (jobs.size() == 1 ? " file: " : " files: ") +
                       std::to_string(ok) + " ok";
    if (instant || resumed) {
      line += " (" + std::to_string(instant) + " instant, " + std::to_string(resumed) + " resumed)";
    }
    if (failed) line += ", " + std::to_string(failed) + (g_interrupts > 0 ? " not finished" : " failed");
    if (skipped) line += ", " + std::to_string(skipped) + " not uploaded";
    char timing[64];
    std::snprintf(timing, sizeof timing, "%.1f s", seconds);
    line += "; " + HumanBytes(sent) + " sent in " + timing;
    if (haveLog && seconds > 0.05) {
      const double rate = static_cast<double>(sent) / seconds / 1024.0;
      line += " (" + HumanRate(static_cast<int32_t>(std::min(rate, 2e9))) + ")";
    }
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  if (allOk) return kExitOk;
  return g_interrupts > 0 ? kExitInterrupted : kExitFailed;
}
