// The live view of a run: a block of progress bars redrawn in place on a
// terminal, plain lines otherwise; and the state word of each file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/upload/job.h"
#include "tools/upload/request_log.h"

namespace chunkup::cli {

// The state word of a file that has ended: "done", "done (instant)",
// "cancelled", "refused", "failed", "error" (not uploaded) ...
std::string FinalLabel(const Job& job);

class ProgressView {
 public:
  // Draws on `out`. A block taller than the screen cannot be redrawn in
  // place, so many files get plain lines even on a terminal; `live` false
  // keeps plain lines on a terminal too (with -v, whose lines would break
  // into the block).
  ProgressView(std::vector<std::unique_ptr<Job>>& jobs, FILE* out, const Activities& activities, bool haveLog,
               bool live);

  void Draw(bool interrupted);
  void Finish();
  // A sentence about one file: a line of its own in plain output, the lines
  // under the block on a terminal (the latest one, whole).
  void Note(const std::string& text);

 private:
  void DrawTerminal(bool interrupted);
  void DrawLines(bool interrupted);

  std::vector<std::unique_ptr<Job>>& m_jobs;
  FILE* const m_out;
  const Activities& m_activities;
  const bool m_haveLog;
  const bool m_terminal;
  int m_longestName = 0;
  std::vector<int> m_drawnWidths;  // of each line of the block last drawn
  bool m_toldCancel = false;
  std::string m_note;
};

}  // namespace chunkup::cli
