#include "task/file_task.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "fingerprint/chunk_hashing.h"
#include "http/send_rate.h"
#include "task/early_connections.h"
#include "task/info_text.h"

namespace chunkup {

Endpoints Endpoints::BuildDefaults() { return Endpoints{CHUNKUP_FILE_SERVICE_HOST, CHUNKUP_WEB_BASE_URL}; }

Endpoints Endpoints::FromEnvironment() {
  Endpoints endpoints = BuildDefaults();
  const auto override = [](const char* name, std::string& target) {
    std::string value;
    if (!GetEnvironmentValue(name, &value)) return;
    // Paths are appended to both: "https://host/" would give "//anonymous/...".
    while (!value.empty() && value.back() == '/') value.pop_back();
    if (!value.empty()) target = value;
  };
  override("CHUNKUP_FILE_SERVICE_HOST", endpoints.fileServiceHost);
  override("CHUNKUP_WEB_BASE_URL", endpoints.webBaseUrl);
  return endpoints;
}

CFileTask::CFileTask(int32_t /*option: accepted, changes nothing*/, Platform& platform, Endpoints endpoints)
    : m_platform(platform), m_endpoints(std::move(endpoints)) {}

CFileTask::~CFileTask() {
  // Both threads have ended before the registry lets a task go; joining here
  // only releases their handles.
  if (m_uploadThread) m_uploadThread->Join();
  if (m_reportThread) m_reportThread->Join();
}

void CFileTask::Run(const std::u16string& path) noexcept {
  // Nothing may leave for the host: a step that runs out of memory ends the
  // task, finished and FAILED, and UploadFile returns.
  try {
    RunSteps(path);
  } catch (...) {
    // An upload that did end keeps its outcome.
    if (!m_finished) Finish(Outcome::Of(OutcomeKind::kOutOfResources));
  }
}

void CFileTask::RunSteps(const std::u16string& path) {
  if (path.empty()) return;
  // The one conversion of the host's path; every later open uses this form.
  m_manifest.path = m_platform.MakePath(path);
  if (!m_platform.PathExists(m_manifest.path)) {
    // Nothing to upload; finished, so a cancel releases the path.
    m_finished = true;
    return;
  }
  m_name = m_platform.FileNameOf(path);
  m_manifest.name = Utf16ToUtf8(m_name);
  m_log = RequestLogTarget::FromEnvironment(m_platform, m_taskId);

  if (!m_uploadThread) {
    m_uploadThread = m_platform.StartThread([this] {
      const RequestLogScope logged(&m_log);
      const CancelWatchScope watched(&m_cancelWatch);
      UploadCatchingAll();
    });
    if (!m_uploadThread) {
      // No thread, no upload: nothing was sent, and nothing is reported.
      Finish(Outcome::Of(OutcomeKind::kOutOfResources));
      return;
    }
    m_uploadThread->Join();
  }
  if (m_fileNeverRead) return;  // nothing to report: no request at all for such a path
  // Cancelled before the service heard of the file: nothing to report either.
  if (m_cancel && !m_announced) return;
  if (!m_reportThread) {
    m_reportThread = m_platform.StartThread([this] {
      const RequestLogScope logged(&m_log);
      const CancelWatchScope watched(&m_cancelWatch);
      // The upload has ended: a report that runs out of memory just stops.
      try {
        Report();
      } catch (...) {
      }
    });
    if (m_reportThread) m_reportThread->Join();
  }
  // A finished task holds no socket open while it stays registered; the
  // process's next requests may reuse them for a few seconds.
  m_connections.Close();
}

void CFileTask::UploadCatchingAll() noexcept {
  try {
    Upload();
  } catch (...) {
    // Memory ran out part way (a 4 MiB chunk buffer, a reply): the upload
    // ends here, FAILED; what it held is released on the way out.
    Finish(Outcome::Of(OutcomeKind::kOutOfResources));
  }
  // The digests are not needed once the upload has ended, and a host that
  // uploads many files keeps every finished task.
  std::vector<uint8_t>().swap(m_manifest.digests);
}

void CFileTask::Finish(const Outcome& outcome) noexcept {
  {
    std::lock_guard<std::mutex> guard(m_fieldsLock);
    m_outcome = outcome;
  }
  m_finished = true;
}

void CFileTask::Upload() {
  UseConnections use(m_connections);
  m_parallelism = ChunkParallelismFromEnvironment();
  m_reportPass = ReportPassFromEnvironment();
  // The process's chunk PUTs share this task's CHUNKUP_RATE_LIMIT while it
  // runs.
  const SendRateLease rateLimit(SendRateFromEnvironment());
  FileFacts facts;
  if (const int error = ReadFileFacts(m_platform, m_manifest.path, &facts)) {
    // Not opened, or not a regular file: nothing is sent.
    m_fileNeverRead = true;
    Finish(Outcome::File(OutcomeKind::kFileUnreadable, error));
    return;
  }
  m_fileSize = static_cast<int64_t>(std::min<uint64_t>(facts.size, INT64_MAX));
  m_sizeKnown = true;
  if (!DigestTableFits(facts.size)) {
    // A size no table here can cover (a sparse file, a share that reports
    // petabytes): refused before anything is allocated or sent.
    m_fileNeverRead = true;
    Finish(Outcome::Of(OutcomeKind::kOutOfResources));
    return;
  }
  m_manifest.size = facts.size;
  m_manifest.lastWrite = facts.lastWrite;
  m_manifest.chunkCount = ChunkCountForSize(facts.size);

  // Connections for the prepare and the first chunks in flight, opened while
  // the digests are still computed; they live until the chunks are sent.
  std::optional<EarlyConnections> early;
  if (EarlyConnections::Wanted()) {
    early.emplace(m_platform, m_endpoints.fileServiceHost, MostFirstInFlight(m_parallelism, m_manifest.chunkCount),
                  m_manifest.chunkCount);
  }
  const Outcome hashed = DigestFileChunks(
      m_platform, m_manifest.path, m_manifest.chunkCount,
      [this, &early] {
        if (early) early->OnChunk();
        return m_cancel.load();
      },
      &m_manifest.digests);
  if (!hashed.ok()) return Finish(hashed);
  if (m_cancel) return Finish(Outcome::Of(OutcomeKind::kCancelled));  // cancelled after hashing: nothing is sent

  m_announced = true;
  const PrepareDecision decision = PreparePut(m_platform, m_endpoints.fileServiceHost, m_manifest);
  // A cancel aborts the prepare request; the task then ends cancelled, whatever it got.
  if (m_cancel) return Finish(Outcome::Of(OutcomeKind::kCancelled));
  if (decision.outcome.kind == OutcomeKind::kAlreadyHeld) {
    if (decision.url) SetResultUrl(*decision.url);
    if (decision.linkId) SetLinkId(*decision.linkId);
    return Finish(decision.outcome);
  }
  if (!decision.outcome.ok()) return Finish(decision.outcome);

  const Outcome sent = SendRequiredChunks(m_platform, m_manifest, decision, *this);
  if (!sent.ok()) return Finish(sent);  // a chunk failed every attempt: no commit
  // A cancel ends the chunk loop early; the commit still goes out, but the
  // task ends cancelled whatever it gets back, and without a URL.
  const bool cancelled = m_cancel.load();

  const CommitResult committed = CommitPut(m_platform, m_endpoints.fileServiceHost, m_manifest);
  // A cancel during the commit aborts it: cancelled too, unless it was answered.
  if (cancelled || (m_cancel && !committed.outcome.ok())) return Finish(Outcome::Of(OutcomeKind::kCancelled));
  if (committed.url) SetResultUrl(*committed.url);
  Finish(committed.outcome);
}

void CFileTask::Report() {
  UseConnections use(m_connections);
  const ReportPages pages = MakeReportPages(m_endpoints.webBaseUrl, m_platform.NewUuid());
  RunCompletionReports(m_platform, pages, m_manifest.name, *this, m_reportPass);
}

int CFileTask::FillInfo(UploadInfo* info) {
  std::lock_guard<std::mutex> guard(m_fieldsLock);
  InfoInputs in;
  in.outcome = m_outcome;
  in.fileSize = m_fileSize.load();
  in.finished = m_finished.load();
  in.sizeKnown = m_sizeKnown.load();
  if (in.fileSize == 0) {
    // Nothing to measure; an empty file shows how its upload ended.
    in.resultUrl = m_resultUrl;
    in.resultUrlText = m_resultUrlText;
    in.linkId = m_linkId;
    return ComposeUploadInfo(in, &m_lastPercent, info);
  }

  in.uploaded = m_uploaded.load();  // a held file counts as wholly sent in ComposeUploadInfo
  in.paused = m_pause.load();
  in.cancelled = m_cancel.load();
  // Rate() also moves the meter's windows on, so it runs on every poll (it
  // leaves an idle meter idle: the meter starts at the first byte sent).
  in.rate = m_speed.Rate(m_platform.MonotonicMs());
  in.resultUrl = m_resultUrl;
  in.resultUrlText = m_resultUrlText;
  in.linkId = m_linkId;
  return ComposeUploadInfo(in, &m_lastPercent, info);
}

bool CFileTask::TakeSnapshot(ReportValues* values) {
  UploadInfo info;
  std::memset(&info, 0, sizeof info);
  if (FillInfo(&info) != 0 || info.fileSize == 0) return false;
  values->fileSize = info.fileSize;
  values->percent = info.percent;
  values->speedKiB = info.speed;
  if (info.url[0] != 0) values->resultUrl = chunkup_slot_text(&info.urlText);
  return true;
}

void CFileTask::Pause() {
  std::lock_guard<std::mutex> guard(m_fieldsLock);
  m_pause = true;
  m_speed.Hold(m_platform.MonotonicMs());
}

void CFileTask::Restart() {
  std::lock_guard<std::mutex> guard(m_fieldsLock);
  m_pause = false;
  m_speed.Resume(m_platform.MonotonicMs());
}

int32_t CFileTask::OnProgress(int32_t count) {
  m_uploaded += count;
  if (count == 0) return 0;
  std::lock_guard<std::mutex> guard(m_fieldsLock);
  if (count < 0) {
    // Bytes of a failed attempt, taken back: they leave the speed as well.
    m_speed.TakeBack(static_cast<uint64_t>(-static_cast<int64_t>(count)));
    return 0;
  }
  // The clock is read only for the task's first positive count.
  if (m_speed.IsIdle()) m_speed.Start(m_platform.MonotonicMs());
  m_speed.Count(static_cast<uint64_t>(count));
  return 0;
}

void CFileTask::SetResultUrl(const std::string& text) {
  std::u16string wide = ServiceTextToUtf16(m_platform, text);
  std::lock_guard<std::mutex> guard(m_fieldsLock);
  m_resultUrlText = text;
  m_resultUrl = std::move(wide);
}

void CFileTask::SetLinkId(const std::string& id) {
  std::lock_guard<std::mutex> guard(m_fieldsLock);
  m_linkId = id;
}

int32_t CFileTask::LastReportPercent() {
  const int64_t size = m_fileSize.load();
  {
    // A cancel during the upload ends it kCancelled; one that comes during the
    // reports leaves a stored file stored.
    std::lock_guard<std::mutex> guard(m_fieldsLock);
    if (m_outcome.ok() || m_outcome.kind == OutcomeKind::kAlreadyHeld) return 100;
  }
  if (size <= 0) return 0;
  // The share of the file the service confirmed (held chunks count), never
  // the whole of it: the file was not committed.
  const int64_t uploaded = std::clamp<int64_t>(m_uploaded.load(), 0, size);
  const auto percent = static_cast<int32_t>(static_cast<double>(uploaded) * 100.0 / static_cast<double>(size));
  return std::min<int32_t>(percent, 99);
}

std::string CFileTask::ResultUrlText() {
  std::lock_guard<std::mutex> guard(m_fieldsLock);
  return m_resultUrlText;
}

}  // namespace chunkup
