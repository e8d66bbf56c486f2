#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/outcome.h"
#include "http/cancel_watch.h"
#include "http/request_log.h"
#include "chunkup.h"
#include "http/connections.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "report/report.h"
#include "task/info_text.h"
#include "task/speed_meter.h"

namespace chunkup {

// Where a task sends its requests. The exports use the build's constants,
// overridden from the environment when a task starts; tests aim a task at a
// server on an ephemeral port.
struct Endpoints {
  std::string fileServiceHost;  // "host:port" (plain HTTP) or "http[s]://host:port"
  std::string webBaseUrl;       // "http[s]://host:port", no trailing slash

  static Endpoints BuildDefaults();
  // The build defaults, each replaced by CHUNKUP_FILE_SERVICE_HOST or
  // CHUNKUP_WEB_BASE_URL when that is set and not empty. Whoever controls the
  // environment controls where files go, as with http_proxy.
  static Endpoints FromEnvironment();
};

// One upload of one file, and the one place that runs its steps in order:
// file facts and chunk digests, prepare, chunk transfer, commit (the upload
// thread), then the completion reports (the completion thread).
//
// Sharing between threads: the flags and counters are atomics. The outcome,
// the speed meter and the result strings are guarded by m_fieldsLock, which
// FillInfo holds for its whole run. The manifest belongs to the upload thread
// (Run writes its path before the thread starts).
class CFileTask final : public IChunkLoopObserver, public IReportSource {
 public:
  CFileTask(int32_t option, Platform& platform, Endpoints endpoints);
  ~CFileTask();
  CFileTask(const CFileTask&) = delete;
  CFileTask& operator=(const CFileTask&) = delete;

  // Checks the path, then runs the upload thread and the completion thread
  // one after the other, waiting for each. A path where nothing exists ends
  // the task at once (finished, size 0).
  // Never throws: memory or a thread that cannot be had ends the task FAILED.
  void Run(const std::u16string& path) noexcept;
  // Fills `info` (not zeroed here); -1 without writing while the size is 0,
  // unless the task has ended: an empty file's record then shows how, and one
  // whose file could not be read shows FAILED.
  int FillInfo(UploadInfo* info);

  // The host's controls.
  void Cancel() {
    m_cancelWatch.Cancel();  // first: a request that sees m_cancel finds the time too
    m_cancel = true;
  }
  // Pause and restart also hold the speed meter: paused time is no sending time.
  void Pause();
  void Restart();
  bool IsFinished() override { return m_finished.load(); }

  // The identifier the request log names the task by (0 until set).
  void SetTaskId(uint32_t id) { m_taskId = id; }

  // True from registration until Run has returned; the registry never
  // destroys a task while it is set.
  void SetInUse(bool inUse) { m_inUse = inUse; }
  bool InUse() const { return m_inUse.load(); }

  // Progress and cancel, as the chunk transfer reports and asks them.
  int32_t OnProgress(int32_t count) override;
  bool IsCancelled() override { return m_cancel.load(); }
  bool IsPaused() override { return m_pause.load(); }
  void PresetProgress(int64_t bytes) override { m_uploaded = bytes; }
  ChunkParallelism Parallelism() override { return m_parallelism; }

  // The digest table's bytes still held; read only once Run has returned.
  size_t DigestBytesHeldForTesting() const { return m_manifest.digests.capacity(); }

 private:
  void RunSteps(const std::u16string& path);
  void UploadCatchingAll() noexcept;
  void Upload();
  // Records the outcome, then marks the task finished; allocates nothing.
  void Finish(const Outcome& outcome) noexcept;
  void Report();

  // IReportSource
  bool TakeSnapshot(ReportValues* values) override;
  uint64_t FileSize() override { return static_cast<uint64_t>(m_fileSize.load()); }
  std::string ResultUrlText() override;
  int32_t LastReportPercent() override;

  void SetResultUrl(const std::string& text);  // keeps the text and its UTF-16 form
  void SetLinkId(const std::string& id);

  Platform& m_platform;
  const Endpoints m_endpoints;

  Manifest m_manifest;  // the upload thread's
  std::u16string m_name;
  uint32_t m_taskId = 0;
  RequestLogTarget m_log;  // read from the environment when Run starts
  // Nothing was read or sent, so nothing is reported. The upload thread's,
  // read by Run after it ended.
  bool m_fileNeverRead = false;
  // The service was told of the file (the prepare request went out). The
  // upload thread's, read by Run after it ended.
  bool m_announced = false;
  ChunkParallelism m_parallelism;  // the upload thread's, read when it starts
  ReportPass m_reportPass = ReportPass::kEveryStep;  // read with it; the report thread reads it after
  // The task's requests one after another (prepare, PUTs one at a time,
  // commit, then the reports) reuse these; the two threads use them in turn.
  Connections m_connections;
  std::unique_ptr<PlatformThread> m_uploadThread;
  std::unique_ptr<PlatformThread> m_reportThread;

  std::atomic<int64_t> m_fileSize{0};
  std::atomic<bool> m_sizeKnown{false};  // the file's size was read (it may be 0)
  std::atomic<int64_t> m_uploaded{0};
  std::atomic<bool> m_cancel{false};
  CancelWatch m_cancelWatch;  // the cancel as the task's requests see it
  std::atomic<bool> m_pause{false};
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_inUse{false};

  mutable std::mutex m_fieldsLock;
  Outcome m_outcome;                 // guarded by m_fieldsLock
  int32_t m_lastPercent = 0;         // guarded by m_fieldsLock
  SpeedMeter m_speed;                // guarded by m_fieldsLock
  std::u16string m_resultUrl;        // guarded by m_fieldsLock
  std::string m_resultUrlText;       // guarded by m_fieldsLock
  std::string m_linkId;              // guarded by m_fieldsLock
};

}  // namespace chunkup
