#include "tools/output/progress_line.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "chunkup.h"
#include "tools/output/text.h"
#include "tools/output/units.h"

namespace chunkup::cli {
namespace {

// Widths of the fields of a progress line.
constexpr int kPercentWidth = 4;   // "100%"
constexpr int kBytesWidth = 21;    // "1023.9 MiB/1023.9 GiB"
constexpr int kRateWidth = 12;     // "1023.9 MiB/s"
constexpr int kEtaWidth = 11;      // "ETA 1:02:03"
// Room kept for the state at the line's end: all of "transfer-failed" on a
// wide line, "uploading" and "cancelling" on a narrow one; what does not fit
// is cut at the line's end (the summary after the run says it in full).
constexpr int kWideLabelReserve = 15;
constexpr int kNarrowLabelReserve = 10;
constexpr int kMinNameWidth = 8;

}  // namespace

const char* StateName(int32_t state) {
  switch (state) {
    case UPLOAD_STATE_NONE: return "none";
    case UPLOAD_STATE_OK: return "ok";
    case UPLOAD_STATE_TIMEOUT: return "timeout";
    case UPLOAD_STATE_TRANSFER_FAILED: return "transfer-failed";
    case UPLOAD_STATE_REFUSED: return "refused";
    case UPLOAD_STATE_FAILED: return "failed";
    default: return "unknown";
  }
}

std::string ProgressBar(int32_t percent, int width) {
  width = std::max(width, 1);
  const int clamped = std::clamp(percent, 0, 100);
  const int filled = clamped * width / 100;
  std::string bar;
  bar.reserve(static_cast<size_t>(width) + 2);
  bar += '[';
  bar.append(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  bar += ']';
  return bar;
}

LineLayout ChooseLayout(int columns, int longestName) {
  struct Candidate {
    int barCells;
    bool bytes, rate, eta;
    int gap;  // spaces between fields
    int labelReserve;
  };
  // Richest first. Narrow layouts close the gaps up to keep a bar at 40 columns.
  static constexpr Candidate kCandidates[] = {
      {20, true, true, true, 2, kWideLabelReserve},    {10, true, true, true, 2, kWideLabelReserve},
      {10, false, true, true, 2, kWideLabelReserve},   {10, false, true, true, 1, kNarrowLabelReserve},
      {0, false, true, true, 1, kNarrowLabelReserve},  {10, false, false, false, 1, kNarrowLabelReserve},
      {0, false, false, false, 1, kNarrowLabelReserve},
  };
  const int usable = columns - 1;
  const int minName = std::min(longestName, kMinNameWidth);
  for (const Candidate& c : kCandidates) {
    int fixed = c.gap + kPercentWidth + c.gap + c.labelReserve;
    if (c.barCells > 0) fixed += c.gap + c.barCells + 2;
    if (c.bytes) fixed += c.gap + kBytesWidth;
    if (c.rate) fixed += c.gap + kRateWidth;
    if (c.eta) fixed += c.gap + kEtaWidth;
    const bool last = &c == &kCandidates[std::size(kCandidates) - 1];
    if (fixed + minName > usable && !last) continue;
    LineLayout layout;
    layout.nameWidth = std::max(0, std::min(longestName, usable - fixed));
    layout.barCells = c.barCells;
    layout.bytes = c.bytes;
    layout.rate = c.rate;
    layout.eta = c.eta;
    layout.gap = c.gap;
    return layout;
  }
  return {};
}

std::string ProgressLine(const ProgressFields& f, const LineLayout& given, int columns) {
  // The state is the one thing never cut: when it is longer than the room
  // the layout kept for it, the bar goes first, then columns of the name.
  LineLayout layout = given;
  const int usable = columns - 1;
  for (;;) {
    const std::string gap(static_cast<size_t>(std::max(layout.gap, 1)), ' ');
    std::string line;
    if (layout.nameWidth > 0) line += PadRight(FitMiddle(f.name, layout.nameWidth), layout.nameWidth) + gap;
    if (layout.barCells > 0) line += ProgressBar(f.percent, layout.barCells) + gap;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", std::clamp(f.percent, 0, 100));
    line += percent;
    // The library reports a percentage, so the bytes done are that share of
    // the size.
    const uint64_t percentDone = static_cast<uint64_t>(std::clamp(f.percent, 0, 100));
    const uint64_t done = f.fileSize / 100 * percentDone + f.fileSize % 100 * percentDone / 100;
    if (layout.bytes) line += gap + PadLeft(HumanBytes(done) + "/" + HumanBytes(f.fileSize), kBytesWidth);
    // A rate and an ETA only while bytes move; the library reports 0 once done.
    if (layout.rate) line += gap + PadLeft(f.running ? HumanRate(f.kibPerSecond) : "", kRateWidth);
    if (layout.eta) {
      line += gap + PadRight(f.running ? "ETA " + Eta(f.fileSize - done, f.kibPerSecond) : "", kEtaWidth);
    }
    line += gap + f.label;
    const int over = DisplayWidth(line) - usable;
    if (over <= 0) return line;
    if (layout.eta || layout.rate || layout.bytes) {
      layout.eta = layout.rate = layout.bytes = false;
      layout.gap = 1;
    } else if (layout.barCells > 0) {
      layout.barCells = 0;
    } else if (layout.nameWidth > 0) {
      layout.nameWidth = std::max(0, layout.nameWidth - over);
      if (layout.nameWidth < 4) layout.nameWidth = 0;  // "..." and a letter say nothing
    } else {
      return FitRight(line, usable);  // a terminal narrower than percent and state
    }
  }
}

}  // namespace chunkup::cli
