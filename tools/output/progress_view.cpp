#include "tools/output/progress_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "tools/output/progress_line.h"
#include "tools/output/text.h"
#include "tools/output/units.h"
#include "tools/upload/runner.h"

namespace chunkup::cli {
namespace {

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

const TaskActivity* ActivityOf(const Job& job, const Activities& activities) {
  const auto it = activities.find(job.Id());
  return it == activities.end() ? nullptr : &it->second;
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
  if (job.Id() == 0 || (info.fileSize == 0 && job.size != 0)) return job.tries > 1 ? "retrying" : "starting";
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

}  // namespace

std::string FinalLabel(const Job& job) {
  if (!job.Uploads()) return "error";
  if (job.HasUrl()) return job.instant || job.info.linkid.length != 0 ? "done (instant)" : "done";
  if (job.cancelled) return "cancelled";
  const int32_t state = job.info.state;
  return state == UPLOAD_STATE_OK || state == UPLOAD_STATE_NONE ? "failed" : StateName(state);
}

ProgressView::ProgressView(std::vector<std::unique_ptr<Job>>& jobs, FILE* out, const Activities& activities,
                           bool haveLog, bool live)
    : m_jobs(jobs),
      m_out(out),
      m_activities(activities),
      m_haveLog(haveLog),
      m_terminal(live && isatty(fileno(out)) == 1 && static_cast<int>(jobs.size()) + 2 < TerminalRows(fileno(out))) {
  for (const auto& job : m_jobs) m_longestName = std::max(m_longestName, DisplayWidth(job->shown));
}

void ProgressView::Draw(bool interrupted) {
  if (m_terminal) {
    DrawTerminal(interrupted);
  } else {
    DrawLines(interrupted);
  }
}

void ProgressView::Finish() {
  if (m_terminal && CursorIsHidden()) {
    CursorHidden(fileno(m_out), false);
    std::fputs("\x1b[?25h", m_out);
  }
  std::fflush(m_out);
}

void ProgressView::Note(const std::string& text) {
  if (m_terminal) {
    m_note = text;
  } else {
    std::fprintf(m_out, "%s\n", text.c_str());
  }
}

void ProgressView::DrawTerminal(bool interrupted) {
  const int columns = TerminalColumns(fileno(m_out));
  // Each line was drawn narrower than the terminal then. A terminal made
  // narrower re-wraps a line into more rows; one made wider leaves it one.
  int rows = 0;
  for (int width : m_drawnWidths) rows += std::max(1, (width + columns - 1) / columns);
  const LineLayout layout = ChooseLayout(columns, m_longestName);
  std::string out;
  if (!CursorIsHidden()) {
    CursorHidden(fileno(m_out), true);
    out += "\x1b[?25l";
  }
  if (rows > 0) out += "\x1b[" + std::to_string(rows) + "A";
  std::vector<int> widths;
  const auto add = [&](const std::string& line) {
    widths.push_back(DisplayWidth(line));
    out += "\r\x1b[2K" + line + "\n";
  };
  for (const auto& job : m_jobs) add(ProgressLine(FieldsOf(*job, m_activities, m_haveLog, interrupted), layout, columns));
  if (interrupted && !m_toldCancel) {
    m_toldCancel = true;
    m_note = "cancelling: waiting for the uploads to end (Ctrl-C again quits at once)";
  }
  if (!m_note.empty())
    for (const std::string& line : Wrap(m_note, columns - 1)) add(line);
  // Rows the old block took beyond the new one are cleared one by one (an
  // erase of the whole rest of the screen would push it into the scroll-back
  // of some terminals).
  const int extra = rows - static_cast<int>(widths.size());
  if (extra > 0) {
    for (int k = 0; k < extra; ++k) out += "\r\x1b[2K\n";
    out += "\x1b[" + std::to_string(extra) + "A";
  }
  m_drawnWidths = widths;
  std::fputs(out.c_str(), m_out);
  std::fflush(m_out);
}

void ProgressView::DrawLines(bool interrupted) {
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
    const uint64_t percent = static_cast<uint64_t>(std::clamp(fields.percent, 0, 100));
    const uint64_t done = fields.fileSize / 100 * percent + fields.fileSize % 100 * percent / 100;
    std::string line = job->shown + ": " + std::to_string(fields.percent) + "% (" + HumanBytes(done) + " of " +
                       HumanBytes(fields.fileSize) + ")";
    if (fields.running) line += ", " + HumanRate(fields.kibPerSecond) + ", ETA " + Eta(fields.fileSize - done, fields.kibPerSecond);
    line += ", " + fields.label + "\n";
    std::fputs(line.c_str(), m_out);
  }
  std::fflush(m_out);
}

}  // namespace chunkup::cli
