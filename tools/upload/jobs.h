// Which files a run uploads: the FILE arguments, --files-from, "-" for
// stdin, folders under -r, --include/--exclude; and why one cannot go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/upload/job.h"

namespace chunkup::cli {

// One --include or --exclude, in the order given: the first that matches a
// name decides, as in rsync. A pattern without '/' is matched against the
// last part of a path, one with '/' against the whole path below the folder
// given (a leading '/' anchors it there); a trailing '/' matches folders only.
struct Filter {
  bool include = false;
  std::string glob;
};

struct JobRequest {
  std::vector<std::string> args;   // FILE arguments, "-" for stdin
  std::string filesFrom;           // a file of names, "-" for stdin; "" for none
  bool nulSeparated = false;       // -0: names in filesFrom end with NUL, not newline
  std::string stdinName;           // --name: what the service calls stdin's upload
  bool recursive = false;
  std::vector<Filter> filters;
  std::string cwd;                 // absolute
};

// The jobs, one per distinct file, in the order named. A problem found with
// an argument goes on stderr once, and its job carries it in `error`.
// Temporary names (stdin's copy, links under a UTF-8 name for names that are
// not) are made in `*scratch`, a private folder made on first need; the
// caller removes it with RemoveScratch. False (with a message on stderr) for
// a --files-from that cannot be read.
bool MakeJobs(const JobRequest& request, std::vector<std::unique_ptr<Job>>* jobs, std::string* scratch);
void RemoveScratch(const std::string& scratch);

// True when `filters` leave out `relative` (a path below the folder given,
// '/'-separated); `folder` says it names a folder.
bool FilteredOut(const std::vector<Filter>& filters, const std::string& relative, bool folder);

// `arg` made absolute against `cwd` (an absolute directory). Absolute paths
// come back unchanged; "./" prefixes are dropped.
std::string AbsolutePath(const std::string& arg, const std::string& cwd);

// `path` as UTF-16 for the library, converted by the header's
// chunkup_utf8_to_utf16; false when it is not well-formed UTF-8.
bool PathToUtf16(const std::string& path, std::u16string* out);

// A name that is not UTF-8 written losslessly in UTF-8: each byte outside a
// well-formed character, and each '%', becomes "%XX".
std::string LosslessName(const std::string& name);

// Why `path` cannot be uploaded, or "" when it can.
std::string CheckFile(const std::string& path, uint64_t* size = nullptr);

}  // namespace chunkup::cli
