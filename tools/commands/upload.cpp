// chunkup [OPTIONS] FILE...: uploads each file with the library, follows
// each upload through GetUploadInfo and the request log, and prints what
// became of it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/wire.h"
#include "tools/commands/commands.h"
#include "tools/output/progress_view.h"
#include "tools/output/results.h"
#include "tools/output/text.h"
#include "tools/output/units.h"
#include "tools/upload/diagnosis.h"
#include "tools/upload/dry_run.h"
#include "tools/upload/environment.h"
#include "tools/upload/jobs.h"
#include "tools/upload/upload_page.h"
#include "tools/upload/runner.h"

namespace chunkup::cli {
namespace {

constexpr long kPollIntervalMs = 200;
constexpr uint64_t kChunkBytes = kChunkSize;

std::string CurrentDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size())) return buffer.data();
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// The service keeps a file's name, not its folder: say so where names repeat.
void NoteSameNames(const std::vector<std::unique_ptr<Job>>& jobs) {
  std::map<std::string, std::vector<std::string>> byName;  // file name -> the paths shown
  for (const auto& job : jobs)
    if (job->Uploads()) byName[job->path.substr(job->path.rfind('/') + 1)].push_back(job->shown);
  for (const auto& [name, shown] : byName) {
    if (shown.size() < 2) continue;
    std::string list;
    for (size_t i = 0; i < shown.size() && i < 3; ++i) list += (i ? ", " : "") + shown[i];
    if (shown.size() > 3) list += ", ...";
    std::fprintf(stderr,
                 "chunkup: note: %zu files are named %s (%s); the service keeps only the name, so each is stored "
                 "as %s, with an address of its own\n",
                 shown.size(), Printable(name).c_str(), list.c_str(), Printable(name).c_str());
  }
}

// Follows a run from the main thread: reads the library's records and its
// request log, tells the view, and works out how each file ended.
class Follower {
 public:
  Follower(std::vector<std::unique_ptr<Job>>& jobs, const Options& options, const UploadEnvironment& env)
      : m_jobs(jobs), m_options(options), m_env(env) {
    if (!env.logPath.empty()) m_log.emplace(env.logPath);
    m_addressKnown = ParseServiceAddress(env.service, &m_address);
    if (!options.quiet) {
      m_view = std::make_unique<ProgressView>(jobs, options.json ? stderr : stdout, m_activities,
                                              !env.logPath.empty(), !options.verbose);
    }
  }

  // One poll; true once every file has ended.
  bool Poll() {
    const bool done = std::all_of(m_jobs.begin(), m_jobs.end(), [](const auto& job) { return job->Done(); });
    const bool interrupted = Interrupts() > 0;
    if (interrupted) {
      // Once interrupted, a worker finds every file it has not taken yet
      // over at once (it makes no call), so the run still ends.
      for (auto& job : m_jobs)
        if (!job->Done()) job->cancelled = true;
      for (uint32_t id = 1; id <= UploadCalls(); ++id) CancelUpload(id);
    }
    ReadRecords();
    ReadLog();
    for (auto& job : m_jobs) Follow(*job);
    for (auto& job : m_jobs) {
      if (!job->Done() || job->ended) continue;
      Conclude(*job);
      job->ended = true;
      if (m_options.json) PrintJson(*job);
    }
    if (m_view) m_view->Draw(interrupted);
    return done;
  }

  void Finish() {
    if (m_view) m_view->Finish();
  }

 private:
  void ReadRecords() {
    for (auto& job : m_jobs) {
      const uint32_t id = job->Id();
      if (id == 0) continue;
      if (id != job->infoId) {
        job->infoId = id;
        job->info = UploadInfo{};
        job->taskIds.push_back(id);
        job->resumeTold = false;
      }
      GetUploadInfo(id, &job->info);
    }
  }

  Job* JobOfTask(uint32_t id) {
    for (auto& job : m_jobs)
      if (std::find(job->taskIds.begin(), job->taskIds.end(), id) != job->taskIds.end()) return job.get();
    return nullptr;
  }

  void ReadLog() {
    if (!m_log) return;
    m_log->Read([&](const std::string& text) {
      LogLine line;
      if (!ParseLogLine(text, &line)) return;
      m_activities[line.task].Add(line);
      if (m_options.verbose) {
        const Job* job = JobOfTask(line.task);
        const size_t space = text.find(' ');
        std::fprintf(stderr, "chunkup: %s: %s\n", job ? job->shown.c_str() : "?",
                     Printable(text.substr(space + 1)).c_str());
      }
    });
  }

  const TaskActivity* ActivityOf(const Job& job) const {
    const auto it = m_activities.find(job.Id());
    return it == m_activities.end() ? nullptr : &it->second;
  }

  void Follow(Job& job) {
    const TaskActivity* activity = ActivityOf(job);
    if (!activity) return;
    if (activity->lastUploadFailure) job.logSaysRetry = WorthAnotherTry(UPLOAD_STATE_FAILED, activity->lastUploadFailure);
    // After the prepare answer the progress starts at what the service
    // already holds: say so, once a try, while the rest goes up. The progress
    // also counts the chunks in flight, whose lines are not in the log yet,
    // so that many chunks less is what the service surely holds; the result
    // line gives the exact figure.
    if (!job.resumeTold && activity->prepareStatus == 200 && job.info.fileSize != 0 && !job.Done()) {
      const uint64_t percent = static_cast<uint64_t>(std::clamp(job.info.percent, 0, 100));
      const uint64_t shown = job.info.fileSize / 100 * percent + job.info.fileSize % 100 * percent / 100;
      const uint64_t logged = activity->chunkBytesSent + kChunkBytes * m_env.chunksInFlight;
      const uint64_t held = shown > logged ? (shown - logged) / kChunkBytes * kChunkBytes : 0;
      if (held != 0 && m_view) {
        job.resumeTold = true;
        m_view->Note(job.shown + ": resuming, at least " + HumanBytes(held) + " of " +
                     HumanBytes(job.info.fileSize) + " already on the service");
      }
    }
    if (m_env.openPage && !m_pageOpened && activity->reportAccepted) {
      m_pageOpened = true;
      OpenInBrowser(activity->PageUrl());
    }
  }

  // Works out how a file ended: its state word, why it failed, what it sent.
  void Conclude(Job& job) {
    job.label = FinalLabel(job);
    uint64_t sent = 0;
    for (uint32_t id : job.taskIds) {
      const auto it = m_activities.find(id);
      if (it != m_activities.end()) sent += it->second.chunkBytesSent;
    }
    job.sentBytes = sent;
    if (!job.taskIds.empty()) {
      const auto first = m_activities.find(job.taskIds.front());
      job.instant = first != m_activities.end() && first->second.prepareStatus == 409;
    }
    const TaskActivity* last = ActivityOf(job);
    // A page the web site never accepted a report for shows nothing.
    if (last && last->reportAccepted) job.pageUrl = last->PageUrl();
    // What the service held when the last try began: the same try the
    // "resuming" note spoke of.
    if (job.HasUrl() && !job.instant && last && last->prepareStatus == 200 &&
        job.info.fileSize > last->chunkBytesSent) {
      job.heldBytes = job.info.fileSize - last->chunkBytesSent;
    }
    if (job.HasUrl()) {
      job.linkId = job.info.linkid.length != 0 ? chunkup_slot_text(&job.info.linkid)
                                               : LinkIdOfUrl(chunkup_slot_text(&job.info.urlText));
    }
    if (!job.Uploads()) {
      job.outcome = Outcome::kLocalFile;
      return;
    }
    if (job.HasUrl()) return;
    FailureFacts facts;
    facts.state = job.info.state;
    facts.cancelled = job.cancelled;
    facts.service = m_addressKnown ? m_address.HostPort() : Printable(m_env.service);
    facts.https = m_addressKnown && m_address.scheme == "https";
    facts.tries = job.tries;
    if (last) facts.lastFailure = last->lastUploadFailure;
    // A file that could not be read ends "failed" (while hashed) or
    // "transfer-failed" (a chunk): if it cannot be read now, that is the news.
    if (facts.state != UPLOAD_STATE_TIMEOUT && facts.state != UPLOAD_STATE_REFUSED && !facts.cancelled) {
      facts.fileError = CheckFile(job.path);
    }
    const bool logSaysWhy = facts.lastFailure && facts.lastFailure->error.find("onnect") == std::string::npos;
    if (facts.state == UPLOAD_STATE_FAILED && !facts.cancelled && facts.fileError.empty() && m_addressKnown &&
        !logSaysWhy) {
      if (!m_reach) m_reach = ProbeService(m_address);  // the network is asked at most once
      facts.reach = *m_reach;
    }
    job.reason = FailureReason(facts);
    if (last && last->reportAccepted) {
      ReportEnding(last->receiveUrl, job.path.substr(job.path.rfind('/') + 1), job.info.fileSize,
                   job.cancelled ? "cancelled" : job.label);
    }
    if (FileChanged(facts.lastFailure.value_or(LogLine{}))) job.reason = job.shown + " " + job.reason;
    job.outcome = FailureOutcome(facts);
  }

  std::vector<std::unique_ptr<Job>>& m_jobs;
  const Options& m_options;
  const UploadEnvironment& m_env;
  Activities m_activities;
  std::optional<LogReader> m_log;
  std::unique_ptr<ProgressView> m_view;
  ServiceAddress m_address;
  bool m_addressKnown = false;
  std::optional<Reachability> m_reach;
  bool m_pageOpened = false;
};

}  // namespace

int UploadCommand(const Options& options) {
  if (options.files.args.empty() && options.files.filesFrom.empty()) {
    std::fprintf(stderr, "chunkup: no file given\nTry 'chunkup --help' for more.\n");
    return kExitUsage;
  }
  const int stdinUses = static_cast<int>(std::count(options.files.args.begin(), options.files.args.end(), "-")) +
                        (options.files.filesFrom == "-" ? 1 : 0);
  if (stdinUses > 1) {
    std::fprintf(stderr, "chunkup: stdin can be read once: give - or --files-from - once\n");
    return kExitUsage;
  }
  JobRequest request = options.files;
  request.cwd = CurrentDirectory();
  std::vector<std::unique_ptr<Job>> jobs;
  std::string scratch;
  if (!MakeJobs(request, &jobs, &scratch)) {
    RemoveScratch(scratch);
    return kExitLocalFile;
  }
  if (jobs.empty()) {
    std::fprintf(stderr, "chunkup: no file to upload%s\n",
                 options.files.filters.empty() ? "" : " (the filters left out every one)");
    RemoveScratch(scratch);
    return kExitOk;
  }
  if (!options.quiet) NoteSameNames(jobs);
  const UploadEnvironment env = SetUpEnvironment(options);
  if (options.dryRun) {
    const int status = DryRun(jobs, options, env);
    if (env.ownLog) unlink(env.logPath.c_str());
    RemoveScratch(scratch);
    return status;
  }

  std::vector<Job*> queue;
  for (auto& job : jobs)
    if (job->Uploads()) queue.push_back(job.get());
  const int64_t startMs = NowMs();
  // -v tells each change of the count --jobs auto chooses.
  std::function<void(int)> onLimit;
  if (options.verbose) onLimit = [](int limit) { std::fprintf(stderr, "chunkup: files at once: %d\n", limit); };
  Runner runner(queue, options.jobs, RetryPolicy{options.retries, options.retryForSeconds}, onLimit);
  Follower follower(jobs, options, env);
  // A file that ends wakes the loop at once: the last one's result, and the
  // exit, need not wait out a poll.
  while (!follower.Poll()) runner.WaitForAnEnd(kPollIntervalMs);
  runner.Join();
  follower.Finish();
  if (env.ownLog) unlink(env.logPath.c_str());
  RemoveScratch(scratch);

  std::vector<Outcome> outcomes;
  for (const auto& job : jobs) {
    if (!options.json) PrintText(*job);
    outcomes.push_back(job->outcome);
  }
  if (!options.json && !options.quiet) {
    const double seconds = static_cast<double>(NowMs() - startMs) / 1000.0;
    std::printf("%s\n", SummaryLine(jobs, Interrupts() > 0, seconds, !env.logPath.empty()).c_str());
  }
  std::fflush(stdout);
  return RunExitCode(outcomes, Interrupts() > 0, Terminated());
}

}  // namespace chunkup::cli
