// The library's request log (CHUNKUP_LOG), as the CLI reads it while a run
// goes on: what each task's requests did.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace chunkup::cli {

// One line of the request log, parsed.
struct LogLine {
  uint32_t task = 0;
  int attempt = 1;
  std::string method;
  std::string url;  // without its query
  int status = 0;   // 0: no reply came, `error` says why
  std::string error;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t ms = 0;
  std::string reply;  // start of the body of a reply with status >= 400

  // A request the library aborted itself (another chunk failed, or a
  // cancel): it says nothing about why the upload failed.
  bool AbortedByLibrary() const { return status == 0 && error.rfind("aborted:", 0) == 0; }
};
// False for a line that is not one of the log's (cut short, or another text).
bool ParseLogLine(const std::string& line, LogLine* out);

// Which step of an upload a logged request was.
enum class RequestKind { kPrepare, kChunk, kCommit, kReport, kOther };
RequestKind KindOf(const LogLine& line);

// What the log lines of one task say about its upload so far.
struct TaskActivity {
  int prepareStatus = 0;  // 0 until the prepare request ended (hashing till then)
  bool prepareFailed = false;
  bool commitSeen = false;
  int chunksSent = 0;
  uint64_t chunkBytesSent = 0;  // bytes of the chunk PUTs the service accepted
  std::string receiveUrl;       // where the first report went; "" before
  bool reportAccepted = false;  // a report answered 200
  // The last request of the upload that failed; one the library aborted
  // itself only while no other failed.
  std::optional<LogLine> lastUploadFailure;

  void Add(const LogLine& line);
  // The upload page the reports belong to, "" before the first report.
  std::string PageUrl() const;
};

// What the log says of each task, by task identifier.
using Activities = std::map<uint32_t, TaskActivity>;

// The log file as this run reads it: only what was appended since the run
// began, whole lines at a time.
class LogReader {
 public:
  explicit LogReader(std::string path);
  ~LogReader();
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // Calls `line` for each new complete line.
  template <typename Each>
  void Read(Each&& line) {
    ReadMore();
    size_t start = 0;
    for (size_t end; (end = m_partial.find('\n', start)) != std::string::npos; start = end + 1) {
      line(m_partial.substr(start, end - start));
    }
    m_partial.erase(0, start);
  }

 private:
  void ReadMore();

  const std::string m_path;
  uint64_t m_offset = 0;
  int m_fd = -1;
  std::string m_partial;
};

}  // namespace chunkup::cli
