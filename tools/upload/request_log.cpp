/*
 * Turns the library's request log into per-task progress. LogReader reads only bytes appended
 * after it was built and collects them in m_partial, which the header's Read splits into whole
 * lines. ParseLogLine turns each line into a LogLine, and a line that does not fit the format is
 * refused. TaskActivity::Add then sorts each parsed line into an upload step and folds it into
 * that task's record.
 */
#include "tools/upload/request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/wire.h"
#include "tools/output/text.h"

namespace chunkup::cli {
namespace {

bool ReadNumber(const std::string& text, uint64_t* out) {
  // Nineteen digits stay below 10^19, which fits in uint64_t, so stoull cannot throw; empty or
  // signed text is refused.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoull(text);
  return true;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

bool ParseLogLine(const std::string& text, LogLine* out) {
  LogLine line;
  // time task=N attempt=N METHOD URL, then key=value fields.
  std::vector<std::string> head;
  size_t i = 0;
  // The head is the first five space-separated words, and each must be followed by a space, so a
  // line that ends right after the URL is refused.
  while (head.size() < 5) {
    const size_t space = text.find(' ', i);
    if (space == std::string::npos) return false;
    head.push_back(text.substr(i, space - i));
    i = space + 1;
  }
  uint64_t number = 0;
  if (head[1].rfind("task=", 0) != 0 || !ReadNumber(head[1].substr(5), &number) || number > UINT32_MAX) return false;
  line.task = static_cast<uint32_t>(number);
  if (head[2].rfind("attempt=", 0) != 0 || !ReadNumber(head[2].substr(8), &number) || number > 1000) return false;
  line.attempt = static_cast<int>(number);
  line.method = head[3];
  line.url = head[4];
  bool haveOutcome = false;
  while (i < text.size()) {
    const size_t equals = text.find('=', i);
    if (equals == std::string::npos) return false;
    const std::string key = text.substr(i, equals - i);
    i = equals + 1;
    std::string value;
    // A quoted value is read by ReadQuoted, which moves i past it; an unquoted value ends at the
    // next space or at the end of the line.
    if (i < text.size() && text[i] == '"') {
      if (!ReadQuoted(text, &i, &value)) return false;
    } else {
      const size_t end = std::min(text.find(' ', i), text.size());
      value = text.substr(i, end - i);
      i = end;
    }
    if (i < text.size() && text[i] == ' ') ++i;
    if (key == "status") {
      if (!ReadNumber(value, &number) || number > 999) return false;
      line.status = static_cast<int>(number);
      haveOutcome = true;
    } else if (key == "error") {
      line.error = value;
      haveOutcome = true;
    } else if (key == "sent") {
      if (!ReadNumber(value, &line.sent)) return false;
    } else if (key == "received") {
      if (!ReadNumber(value, &line.received)) return false;
    } else if (key == "ms") {
      if (!ReadNumber(value, &line.ms)) return false;
    } else if (key == "reply") {
      line.reply = value;
    }  // fields added later are skipped
  }
  // A line with neither a status nor an error field is refused, even if everything else parsed.
  if (!haveOutcome) return false;
  *out = line;
  return true;
}

RequestKind KindOf(const LogLine& line) {
  if (line.method == "PUT") return RequestKind::kChunk;
  if (EndsWith(line.url, kPreparePutPath)) return RequestKind::kPrepare;
  if (EndsWith(line.url, kCommitPutPath)) return RequestKind::kCommit;
  if (Contains(line.url, kReceivePath)) return RequestKind::kReport;
  return RequestKind::kOther;
}

void TaskActivity::Add(const LogLine& line) {
  const RequestKind kind = KindOf(line);
  // For prepare, 409 counts as an answer: a prepare with status 409 sets prepareStatus to 409 and
  // prepareFailed to false.
  const bool answered = line.status == 200 || (kind == RequestKind::kPrepare && line.status == 409);
  if (kind == RequestKind::kReport) {
    if (receiveUrl.empty()) receiveUrl = line.url;
    if (line.status == 200) reportAccepted = true;
    return;
  }
  // An aborted request is recorded only while no failure is held, so the aborts a real failure
  // sets off never hide it, while a later real failure always replaces the one held.
  if (!answered && (!line.AbortedByLibrary() || !lastUploadFailure)) lastUploadFailure = line;
  switch (kind) {
    case RequestKind::kPrepare:
      prepareStatus = line.status;
      prepareFailed = !answered;
      break;
    case RequestKind::kChunk:
      if (answered) {
        ++chunksSent;
        chunkBytesSent += line.sent;
      }
      break;
    case RequestKind::kCommit:
      commitSeen = true;
      break;
    default:
      break;
  }
}

std::string TaskActivity::PageUrl() const {
  const size_t at = receiveUrl.rfind(kReceivePath);
  if (at == std::string::npos) return {};
  // Puts kUploadPagePath in place of the last kReceivePath and keeps the text before and after it.
  return receiveUrl.substr(0, at) + kUploadPagePath + receiveUrl.substr(at + std::strlen(kReceivePath));
}

LogReader::LogReader(std::string path) : m_path(std::move(path)) {
  struct stat st;
  // Starting at the file's current size skips earlier runs' lines; a missing file leaves the
  // offset at 0.
  if (stat(m_path.c_str(), &st) == 0) m_offset = static_cast<uint64_t>(st.st_size);
}

LogReader::~LogReader() {
  if (m_fd >= 0) close(m_fd);
}

void LogReader::ReadMore() {
  if (m_fd < 0) {
    m_fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0) return;  // not made yet: no request so far
    if (lseek(m_fd, static_cast<off_t>(m_offset), SEEK_SET) < 0) return;
  }
  char buffer[65536];
  // Reads until end of file or an error; the descriptor stays open, so the next call goes on from
  // there.
  for (;;) {
    const ssize_t got = read(m_fd, buffer, sizeof buffer);
    if (got <= 0) break;
    m_partial.append(buffer, static_cast<size_t>(got));
    // A runaway line (not the library's) is dropped rather than kept.
    if (m_partial.size() > (1u << 20)) m_partial.clear();
  }
}

}  // namespace chunkup::cli
