#include "http/request_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace chunkup {
namespace {

thread_local const RequestLogTarget* t_target = nullptr;
thread_local int t_attempt = 1;

// A reply excerpt longer than this is cut: the service's message comes first.
constexpr size_t kMaxReplyExcerpt = 300;

// `url` without a user name and password, query or fragment: the log may end
// up in a bug report, and chunk addresses may hold tokens.
std::string WithoutSecrets(const std::string& url) {
  std::string bare = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = bare.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t path = bare.find('/', host);
  // Up to the last "@" before the path: libcurl and browsers differ on which
  // "@" ends the user part, so none of it is kept.
  const size_t at = bare.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at != std::string::npos && at >= host) bare.erase(host, at + 1 - host);
  return bare;
}

// The address as logged, with spaces, quotes, control bytes and DEL
// percent-escaped so it stays one field.
std::string LoggedAddress(const std::string& url) {
  const std::string bare = WithoutSecrets(url);
  std::string out;
  for (unsigned char c : bare) {
    if (c <= 0x20 || c == 0x7F || c == '"') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// `text` in double quotes, with backslash escapes for quotes, backslashes and
// control bytes, cut to `limit` bytes.
std::string Quoted(const std::string& text, size_t limit) {
  std::string out = "\"";
  const size_t end = std::min(text.size(), limit);
  for (size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "...";
  return out + "\"";
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  *month = shifted < 10 ? shifted + 3 : shifted - 9;
  *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2);
}

std::string UtcTimeText(int64_t unixMs) {
  const int64_t seconds = unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000;
  const int64_t millis = unixMs - seconds * 1000;
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t inDay = seconds - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  char text[128];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(year), month,
                day, static_cast<long long>(inDay / 3600), static_cast<long long>(inDay / 60 % 60),
                static_cast<long long>(inDay % 60), static_cast<long long>(millis));
  return text;
}

}  // namespace

RequestLogTarget RequestLogTarget::FromEnvironment(Platform& platform, uint32_t taskId) {
  RequestLogTarget target;
  target.taskId = taskId;
  std::string name;
  if (GetEnvironmentValue("CHUNKUP_LOG", &name) && !name.empty()) {
    target.file = platform.MakePath(platform.SystemCodePageToUtf16(name));
    target.enabled = true;
  }
  return target;
}

RequestLogScope::RequestLogScope(const RequestLogTarget* target) : m_previous(t_target), m_previousAttempt(t_attempt) {
  t_target = target;
  t_attempt = 1;
}

RequestLogScope::~RequestLogScope() {
  t_target = m_previous;
  t_attempt = m_previousAttempt;
}

RequestAttemptScope::RequestAttemptScope(int attempt) : m_previous(t_attempt) { t_attempt = attempt; }
RequestAttemptScope::~RequestAttemptScope() { t_attempt = m_previous; }

const RequestLogTarget* CurrentRequestLog() { return t_target; }

bool RequestLogActive() { return t_target && t_target->enabled; }

std::string FormatRequestLine(const RequestRecord& record, uint32_t taskId, int attempt, int64_t unixMs) {
  std::string line = UtcTimeText(unixMs);
  line += " task=" + std::to_string(taskId) + " attempt=" + std::to_string(attempt) + " ";
  line += record.method;
  line += " " + LoggedAddress(record.url);
  if (record.status > 0) {
    line += " status=" + std::to_string(record.status);
  } else {
    line += " error=" + Quoted(record.error.empty() ? "no reply" : record.error, kMaxReplyExcerpt);
  }
  line += " sent=" + std::to_string(record.sent) + " received=" + std::to_string(record.received) +
          " ms=" + std::to_string(record.ms);
  if (record.status >= 400 && !record.reply.empty()) line += " reply=" + Quoted(record.reply, kMaxReplyExcerpt);
  return line + "\n";
}

void LogRequest(const RequestRecord& record) {
  if (!RequestLogActive()) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  AppendToFile(t_target->file, FormatRequestLine(record, t_target->taskId, t_attempt, now));
}

}  // namespace chunkup
