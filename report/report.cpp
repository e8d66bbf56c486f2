#include "report/report.h"

#include <string>

#include "base/wire.h"
#include "http/transport.h"
#include "report/form_encoding.h"

namespace chunkup {
namespace {

constexpr uint32_t kPausedWaitMs = 2000;
constexpr uint32_t kPassIntervalMs = 1000;

// percent x size / 100, truncated, without the product overflowing 64 bits.
uint64_t ShareOfSize(uint32_t percent, uint64_t size) {
  return size / 100 * percent + size % 100 * percent / 100;
}

// The values of the first and the last report.
ReportValues PresetValues(IReportSource& source, int32_t percent) {
  ReportValues values;
  values.percent = percent;
  values.fileSize = source.FileSize();
  values.resultUrl = source.ResultUrlText();
  return values;
}

void OpenUploadPage(Platform& platform, const ReportPages& pages) {
  // CHUNKUP_OPEN_PAGE=0: a headless host wants the reports but no browser.
  std::string openPage;
  if (GetEnvironmentValue("CHUNKUP_OPEN_PAGE", &openPage) && openPage == "0") return;
  platform.OpenUrl(platform.SystemCodePageToUtf16(pages.uploadPageUrl));
}

// The last report alone, for an upload that has ended: the page shows what
// the three would have left it showing.
void RunSingleReport(Platform& platform, const ReportPages& pages, const std::string& name, IReportSource& source) {
  const bool accepted =
      SendReport(platform, pages.receivePageUrl, name, PresetValues(source, source.LastReportPercent())) == 0;
  if (accepted && !source.IsCancelled()) OpenUploadPage(platform, pages);
}

}  // namespace

ReportPass ReportPassFromEnvironment() {
  std::string value;
  return GetEnvironmentValue("CHUNKUP_SINGLE_REPORT", &value) && value == "1" ? ReportPass::kOneRequest
                                                                                : ReportPass::kEveryStep;
}

ReportPages MakeReportPages(const std::string& webBaseUrl, const std::string& pageUuid) {
  return ReportPages{webBaseUrl + kUploadPagePath + pageUuid, webBaseUrl + kReceivePath + pageUuid};
}

int SendReport(Platform& platform, const std::string& receivePageUrl, const std::string& name,
               const ReportValues& values) {
  const auto fileSize = static_cast<int64_t>(values.fileSize);
  const auto uploaded = static_cast<int64_t>(ShareOfSize(static_cast<uint32_t>(values.percent), values.fileSize));
  // Computed in 64 bits: a meter reading above 2 GiB/s must not overflow.
  const int64_t speed = static_cast<int64_t>(values.speedKiB) * 1024;

  std::string url = receivePageUrl;
  url += "?filesize=" + std::to_string(fileSize);
  url += "&uploaded=" + std::to_string(uploaded);
  url += "&speed=" + std::to_string(speed);
  url += "&name=";
  FormUrlEncode(url, name.c_str());
  if (!values.resultUrl.empty() && values.percent == 100) {
    url += "&url=";
    FormUrlEncode(url, values.resultUrl.c_str());
  }

  // The body has always been the JSON text of null; the page reads the query.
  ByteBuffer reply;
  const HttpResult result = PostRequest(platform, url.c_str(), "null\n", reply);
  return result.code == kTransferCompleted && result.status == 200 ? 0 : -1;
}

void RunCompletionReports(Platform& platform, const ReportPages& pages, const std::string& name,
                          IReportSource& source, ReportPass pass) {
  if (pass == ReportPass::kOneRequest && source.IsFinished()) return RunSingleReport(platform, pages, name, source);
  bool accepted = false;
  bool opened = false;

  ReportValues values = PresetValues(source, 0);
  // A cancelled upload opens no page: the host asked for it to stop.
  if (SendReport(platform, pages.receivePageUrl, name, values) == 0) {
    accepted = true;
    if (!source.IsCancelled()) {
      OpenUploadPage(platform, pages);
      opened = true;
    }
  }

  for (;;) {
    if (source.IsPaused()) platform.SleepMs(kPausedWaitMs);
    if (source.TakeSnapshot(&values) && SendReport(platform, pages.receivePageUrl, name, values) == 0) {
      accepted = true;
    }
    if (accepted && !opened && !source.IsCancelled()) {
      OpenUploadPage(platform, pages);
      opened = true;
    }
    if (source.IsFinished()) break;
    if (source.IsCancelled()) {
      if (source.IsFinished()) break;
      return;  // cancelled while the upload still runs: no last report
    }
    platform.SleepMs(kPassIntervalMs);
  }

  // The whole file only once it is stored; its answer is not looked at.
  SendReport(platform, pages.receivePageUrl, name, PresetValues(source, source.LastReportPercent()));
}

}  // namespace chunkup
