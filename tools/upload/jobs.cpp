/*
 * Turns the command line's names and the --files-from list into Job records. Folders are expanded
 * under -r through the filters, each file is checked to be a readable regular file, and its path
 * is made absolute and converted to UTF-16 for the library. Stdin and names that are not UTF-8
 * need files of their own in one scratch folder. That folder is made on first need, shared through
 * `scratch`, and removed by RemoveScratch. A file named twice under different spellings becomes
 * one job. A name that cannot be uploaded still gets a Job, carrying an error and reported once.
 */
#include "tools/upload/jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <system_error>

#include "chunkup.h"
#include "tools/output/text.h"

namespace chunkup::cli {
namespace {

void Complain(const std::string& shown, const std::string& what) {
  std::fprintf(stderr, "chunkup: %s: %s\n", shown.c_str(), what.c_str());
}

// Makes the scratch folder only once: a non-empty `*scratch` is reused. mkdtemp fills in the
// XXXXXX and creates the folder readable by its owner alone.
bool MakeScratch(std::string* scratch) {
  if (!scratch->empty()) return true;
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/chunkup-XXXXXX";
  if (!mkdtemp(pattern.data())) return false;
  *scratch = pattern;
  return true;
}

// stdin copied to a file named `name` in the scratch folder; "" (with a
// message) when that fails.
std::string CopyStdin(const std::string& name, std::string* scratch) {
  if (!MakeScratch(scratch)) {
    Complain("-", std::string("cannot make a temporary folder: ") + std::strerror(errno));
    return {};
  }
  const std::string path = *scratch + "/" + name;
  std::ofstream out(path, std::ios::binary);
  char buffer[65536];
  size_t got;
  while (out && (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) out.write(buffer, static_cast<std::streamsize>(got));
  out.close();
  // Both the write and the read side are checked; a partial copy is left in the scratch folder,
  // but no path is returned.
  if (!out || std::ferror(stdin)) {
    Complain("-", "cannot copy stdin to a temporary file");
    return {};
  }
  return path;
}

// The folder part of `path` resolved (links, "..", "."), and its last part
// kept: two spellings of one file give the same key.
std::string SameFileKey(const std::string& path) {
  // "/a/./b/f" gives realpath("/a/./b") + "/f". For "/f" the folder is "/", which keys as "" +
  // "/f". When realpath fails, the path itself is the key. The last part is not resolved, so a
  // link to a file and the file key differently.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return path;
  std::string key = real;
  free(real);
  return (key == "/" ? "" : key) + path.substr(slash);
}

struct Named {
  std::string arg;      // as typed or found
  std::string display;  // how messages name it
};

// Names end at a newline or at NUL; empty names are dropped, a CR before the newline is cut (CRLF
// lists), and a last name with no terminator is kept. "-" reads stdin, which is not closed.
bool ReadNames(const JobRequest& request, std::vector<Named>* names) {
  std::FILE* in = request.filesFrom == "-" ? stdin : std::fopen(request.filesFrom.c_str(), "rb");
  if (!in) {
    Complain(Printable(request.filesFrom), std::string("--files-from: ") + std::strerror(errno));
    return false;
  }
  const int end = request.nulSeparated ? '\0' : '\n';
  std::string name;
  for (int c; (c = std::fgetc(in)) != EOF;) {
    if (c != end) {
      name += static_cast<char>(c);
      continue;
    }
    if (!request.nulSeparated && !name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) names->push_back({name, name});
    name.clear();
  }
  if (!name.empty()) names->push_back({name, name});
  const bool failed = std::ferror(in) != 0;
  if (in != stdin) std::fclose(in);
  if (failed) Complain(Printable(request.filesFrom), "--files-from: read error");
  return !failed;
}

// The regular files under `folder` that the filters keep, in name order;
// links to folders are not followed, so a loop cannot recur.
std::vector<Named> FilesUnder(const std::string& folder, const std::vector<Filter>& filters) {
  namespace fs = std::filesystem;
  std::vector<Named> found;
  std::error_code error;
  // Unreadable folders are skipped; any other error ends the walk, and what was found so far is
  // still returned, sorted.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = it->path().lexically_relative(folder).generic_string();
    // A link to a folder counts as a file here: it is filtered as one, and is_regular_file then
    // drops it because its target is a folder.
    const bool isFolder = it->is_directory(error) && !it->is_symlink(error);
    if (FilteredOut(filters, relative, isFolder)) {
      // An excluded folder's contents are never visited.
      if (isFolder) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(error)) found.push_back({it->path().string(), it->path().string()});
  }
  if (error) Complain(Printable(folder), error.message());
  std::sort(found.begin(), found.end(), [](const Named& a, const Named& b) { return a.arg < b.arg; });
  return found;
}

}  // namespace

// Leading "./" parts and the slashes after them are removed repeatedly: with cwd "/home/u",
// ".//./a" becomes "/home/u/a". Any ".." is kept as it stands.
std::string AbsolutePath(const std::string& arg, const std::string& cwd) {
  if (!arg.empty() && arg[0] == '/') return arg;
  std::string rest = arg;
  while (rest.size() > 2 && rest.compare(0, 2, "./") == 0) {
    rest.erase(0, 2);
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  }
  std::string base = cwd;
  if (base.empty() || base.back() != '/') base += '/';
  return base + rest;
}

// An embedded NUL would cut the c_str() text short, so such a path is refused; false also when the
// library's conversion refuses the bytes.
bool PathToUtf16(const std::string& path, std::u16string* out) {
  if (path.find('\0') != std::string::npos) return false;
  std::vector<chunkup_char16> buffer(path.size() + 1);  // never more units than bytes
  if (!chunkup_utf8_to_utf16(path.c_str(), buffer.data(), buffer.size())) return false;
  out->assign(reinterpret_cast<const char16_t*>(buffer.data()));
  return true;
}

// Each byte that does not start a valid UTF-8 sequence, and each '%', becomes %XX in upper-case
// hex: "a\xFFb%" becomes "a%FFb%25". Escaping '%' keeps a literal "%FF" in a name apart from an
// escaped byte.
std::string LosslessName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t code;
    const size_t length = DecodeUtf8(name, i, &code);
    if (length == 0 || name[i] == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(name[i]));
      out += escaped;
      ++i;
    } else {
      out.append(name, i, length);
      i += length;
    }
  }
  return out;
}

// The first filter that matches decides: an include keeps the entry, an exclude drops it, and no
// match keeps it. A trailing '/' limits a pattern to folders. A pattern without '/' matches the
// last part anywhere ("*.log" drops "a/b/x.log"); one with '/' matches the whole relative path
// from the top, '*' not crossing '/' ("/build/" drops only the top folder "build").
bool FilteredOut(const std::vector<Filter>& filters, const std::string& relative, bool folder) {
  const std::string last = relative.substr(relative.rfind('/') + 1);
  for (const Filter& filter : filters) {
    std::string glob = filter.glob;
    if (!glob.empty() && glob.back() == '/') {
      if (!folder) continue;
      glob.pop_back();
    }
    bool match;
    if (glob.find('/') == std::string::npos) {
      match = fnmatch(glob.c_str(), last.c_str(), 0) == 0;
    } else {
      if (glob[0] == '/') glob.erase(0, 1);
      match = fnmatch(glob.c_str(), relative.c_str(), FNM_PATHNAME) == 0;
    }
    if (match) return !filter.include;
  }
  return false;
}

// Returns "" when the file is fine, else the reason. stat follows links, and `*size` is set before
// the type checks. Opening the file tests read permission; the descriptor is closed at once.
std::string CheckFile(const std::string& path, uint64_t* size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (size) *size = static_cast<uint64_t>(st.st_size);
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return {};
}

// False only when the --files-from list cannot be read; otherwise every name gets a Job, except
// names dropped by the filters and second spellings of one file.
bool MakeJobs(const JobRequest& request, std::vector<std::unique_ptr<Job>>* jobs, std::string* scratch) {
  std::vector<Named> named;
  for (const std::string& arg : request.args) named.push_back({arg, arg});
  if (!request.filesFrom.empty() && !ReadNames(request, &named)) return false;

  std::vector<Named> files;
  for (const Named& n : named) {
    struct stat st;
    // "-", non-folders, names that cannot be stat'ed, and everything without -r pass on as they
    // are; CheckFile reports what is wrong with them later.
    if (n.arg == "-" || !request.recursive || stat(n.arg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      files.push_back(n);
      continue;
    }
    const std::vector<Named> found = FilesUnder(n.arg, request.filters);
    files.insert(files.end(), found.begin(), found.end());
  }

  std::set<std::string> seen;
  for (const Named& n : files) {
    auto job = std::make_unique<Job>();
    job->arg = n.arg;
    job->shown = Printable(n.display);
    const std::string last = n.arg.substr(n.arg.find_last_of('/') == std::string::npos ? 0 : n.arg.rfind('/') + 1);
    // Without -r the filters judge each name by its last part, as a file. Under -r only folder
    // contents are filtered (in FilesUnder), and a file named directly is kept.
    if (n.arg != "-" && !request.recursive && FilteredOut(request.filters, last, false)) continue;
    if (n.arg == "-") {
      job->shown = "-";
      job->path = CopyStdin(request.stdinName.empty() ? "stdin" : request.stdinName, scratch);
      if (job->path.empty()) job->error = "stdin not uploaded";
    } else if (n.arg[0] != '/' && request.cwd.empty()) {
      job->error = "cannot read the current directory to make the path absolute";
    } else {
      job->path = AbsolutePath(n.arg, request.cwd);
      // The first spelling wins and later ones vanish without a message; stdin is never compared.
      if (!seen.insert(SameFileKey(job->path)).second) continue;  // named twice: one upload
    }
    if (job->Uploads()) {
      job->error = CheckFile(job->path, &job->size);
      if (job->error == "is a directory" && !request.recursive) job->error += " (-r uploads the files in it)";
    }
    if (job->Uploads() && !PathToUtf16(job->path, &job->path16)) {
      // The library takes UTF-16 paths: a name that is not UTF-8 goes up
      // through a link whose name says the same bytes in UTF-8.
      const size_t slash = job->path.rfind('/');
      const std::string name = LosslessName(job->path.substr(slash + 1));
      // A folder of its own per link: two names may escape alike.
      const std::string folder = MakeScratch(scratch) ? *scratch + "/" + std::to_string(jobs->size()) : std::string();
      const std::string link = folder.empty() || mkdir(folder.c_str(), 0700) != 0 ? std::string() : folder + "/" + name;
      // A failure at any step (scratch folder, mkdir, symlink, conversion) leaves the job with
      // this one error.
      if (link.empty() || symlink(job->path.c_str(), link.c_str()) != 0 || !PathToUtf16(link, &job->path16)) {
        job->error = "file name is not valid UTF-8, and no link under a UTF-8 name could be made";
      } else {
        job->path = link;
        std::fprintf(stderr, "chunkup: note: %s: the name is not UTF-8; it is stored as %s\n", job->shown.c_str(),
                     Printable(name).c_str());
      }
    }
    // Every job that cannot be uploaded is reported here once and still kept, so it counts in the
    // run's results.
    if (!job->Uploads()) Complain(job->shown, job->error);
    jobs->push_back(std::move(job));
  }
  return true;
}

// An empty `scratch` means no folder was made; removal errors are ignored.
void RemoveScratch(const std::string& scratch) {
  if (scratch.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

}  // namespace chunkup::cli
