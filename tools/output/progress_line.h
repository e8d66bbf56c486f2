// One line of the progress view: which fields fit a terminal's width, and
// the line itself.
#pragma once

#include <cstdint>
#include <string>

namespace chunkup::cli {

// Lower-case name of an UPLOAD_STATE_* value ("ok", "timeout", ...).
const char* StateName(int32_t state);

// "[#########.........]" with `width` cells between the brackets.
std::string ProgressBar(int32_t percent, int width);

// What one progress line shows for one file.
struct ProgressFields {
  std::string name;  // already made printable
  int32_t percent = 0;
  uint64_t fileSize = 0;
  int32_t kibPerSecond = 0;
  bool running = false;  // bytes are moving: an ETA makes sense
  std::string label;     // "uploading", "done", "refused", ...
};

// Which parts fit on a line. Chosen once per redraw for all files, so the
// columns line up from one file to the next.
struct LineLayout {
  int nameWidth = 0;  // columns for the name (cut or padded to this)
  int barCells = 0;   // 0: no bar
  bool bytes = false;
  bool rate = false;
  bool eta = false;
  int gap = 1;  // spaces between fields
};

// The richest layout whose line stays narrower than `columns`, for names up to
// `longestName` columns. On a very narrow terminal only the name, the
// percentage and the state remain.
LineLayout ChooseLayout(int columns, int longestName);
// One progress line, never wider than columns - 1: a line as wide as the
// terminal would wrap, and the redraw in place would then overwrite the wrong
// lines. A name too long is cut in its middle.
std::string ProgressLine(const ProgressFields& fields, const LineLayout& layout, int columns);

}  // namespace chunkup::cli
