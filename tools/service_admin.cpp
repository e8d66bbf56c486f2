/*
 * Implements the ls and rm commands as direct HTTP calls to the service, using libcurl and
 * jsoncpp. Every call goes through Request, which builds one easy handle with a 30 s timeout,
 * allows only HTTP and HTTPS, adds the bearer token when one is set and the CA file when one is
 * given, and collects the body in memory. ListFiles pages through the JSON listing by offset until
 * a page is empty or the reported total is reached. RemoveFiles sends one DELETE per link id and
 * keeps going after a failure. Problem turns a failed Reply into the wording both commands print
 * on stderr.
 */
#include "tools/service_admin.h"

#include <curl/curl.h>
#include <json/json.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "tools/cli_text.h"

namespace chunkup::cli {
namespace {

constexpr long kTimeoutMs = 30000;
constexpr size_t kMaxReply = size_t{64} << 20;
constexpr int kPageSize = 1000;
constexpr int kMaxPages = 1000;  // a listing that never ends stops here

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string error;
};

// Returning less than the bytes offered makes libcurl abort the transfer with a write error, which
// is how a body over kMaxReply (64 MiB) ends.
size_t Collect(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  if (body->size() + size * count > kMaxReply) return 0;
  body->append(data, size * count);
  return count;
}

Reply Request(const AdminTarget& target, const char* method, const std::string& url) {
  Reply reply;
  // The handle is cleaned up on every return path. The header list is freed explicitly after the
  // transfer.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) {
    reply.code = CURLE_FAILED_INIT;
    reply.error = "cannot start libcurl";
    return reply;
  }
  // libcurl writes its detailed message here. The buffer starts zeroed, so an empty first byte
  // means libcurl wrote nothing.
  char errorText[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  const std::string authorization = "Authorization: Bearer " + target.token;
  if (!target.token.empty()) headers = curl_slist_append(headers, authorization.c_str());
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  // Restricting protocols keeps a base URL with any other scheme from being fetched.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops libcurl from using signals for its timeouts, which matters in a process with other
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!target.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, target.caFile.c_str());
  reply.code = curl_easy_perform(h);
  // The status stays 0 when no HTTP answer arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // The error buffer's text is preferred when present, because it is more specific than the
  // generic text for the code.
  if (reply.code != CURLE_OK) reply.error = errorText[0] ? errorText : curl_easy_strerror(reply.code);
  curl_slist_free_all(headers);
  return reply;
}

// Why a request did not answer 200, in words.
std::string Problem(const AdminTarget& target, const Reply& reply) {
  // The base URL and the error text both go through Printable before they reach the terminal.
  if (reply.code != CURLE_OK) return "cannot reach " + Printable(target.baseUrl) + ": " + Printable(reply.error);
  std::string words = std::to_string(reply.status);
  const std::string message = ServiceMessage(reply.body);
  if (!message.empty()) words += ": " + message;
  // 401 and 403 mean the service wanted a token, so the hint names the variable that supplies one.
  if (reply.status == 401 || reply.status == 403) words += " (a service elsewhere needs CHUNKUP_ADMIN_TOKEN)";
  return "the service answered " + words;
}

bool Parse(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // A reply that parses but is not a JSON object counts as a failure, so callers can index the
  // value by member name.
  return reader->parse(text.data(), text.data() + text.size(), value, &errors) && value->isObject();
}

std::string Text(const Json::Value& value, const char* member) {
  const Json::Value& v = value[member];
  // A missing or non-string member gives an empty string rather than an exception.
  return v.isString() ? v.asString() : std::string();
}

// A number the listing gives, or 0 where it gives none that fits (jsoncpp
// throws on asInt64 of a value beyond int64).
int64_t Number(const Json::Value& value, const char* member) {
  const Json::Value& v = value[member];
  return v.isInt64() ? v.asInt64() : 0;
}

}  // namespace

int ListFiles(const AdminTarget& target, bool json) {
  int64_t offset = 0;
  // kMaxPages bounds ls at 1000 pages of 1000 files, so a total that is never reached cannot keep
  // it running.
  for (int page = 0; page < kMaxPages; ++page) {
    const Reply reply = Request(target, "GET", target.baseUrl + "/f/?format=json&limit=" + std::to_string(kPageSize) +
                                                   "&offset=" + std::to_string(offset));
    if (reply.code != CURLE_OK || reply.status != 200) {
      std::fprintf(stderr, "chunkup ls: %s\n", Problem(target, reply).c_str());
      return 1;
    }
    Json::Value listing;
    if (!Parse(reply.body, &listing) || !listing["files"].isArray()) {
      std::fprintf(stderr, "chunkup ls: the service's answer is not a file listing\n");
      return 1;
    }
    const Json::Value& files = listing["files"];
    for (const Json::Value& file : files) {
      if (!file.isObject()) continue;  // jsoncpp throws on a member of anything else
      const int64_t size = Number(file, "size");
      const int64_t createdMs = Number(file, "created_ms");
      if (json) {
        std::printf("{\"linkid\":%s,\"name\":%s,\"size\":%lld,\"createdMs\":%lld,\"url\":%s}\n",
                    JsonQuote(Text(file, "linkid")).c_str(), JsonQuote(Text(file, "name")).c_str(),
                    static_cast<long long>(size), static_cast<long long>(createdMs),
                    JsonQuote(Text(file, "url")).c_str());
        continue;
      }
      char when[32] = "";
      // created_ms is milliseconds since the epoch; dividing by 1000 drops the fraction, and
      // gmtime_r gives UTC.
      const std::time_t seconds = static_cast<std::time_t>(createdMs / 1000);
      std::tm tm{};
      // A time gmtime_r cannot convert leaves the date column empty.
      if (gmtime_r(&seconds, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
      std::printf("%s  %10s  %s  %s  %s\n", Printable(Text(file, "linkid")).c_str(),
                  HumanBytes(static_cast<uint64_t>(size < 0 ? 0 : size)).c_str(), when,
                  Printable(Text(file, "name")).c_str(), Printable(Text(file, "url")).c_str());
    }
    // The offset advances by the files actually received, not by kPageSize, so a short page does
    // not skip files.
    offset += files.size();
    const int64_t total = Number(listing, "total");
    // A missing total reads as 0, so the first non-empty page then ends the listing.
    if (files.empty() || offset >= total) return 0;
  }
  // This is reached only after kMaxPages pages.
  return 0;
}

int RemoveFiles(const AdminTarget& target, const std::vector<std::string>& linkIds) {
  int status = 0;
  for (const std::string& id : linkIds) {
    // A link id is hexadecimal; anything else would change the address's meaning.
    if (id.empty() || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      std::fprintf(stderr, "chunkup rm: %s: not a link id\n", Printable(id).c_str());
      status = 1;
      continue;
    }
    const Reply reply = Request(target, "DELETE", target.baseUrl + "/f/" + id);
    if (reply.code == CURLE_OK && reply.status == 200) {
      // The id has passed the hexadecimal check above, so it is printed without Printable.
      std::printf("%s: deleted\n", id.c_str());
    } else {
      std::fprintf(stderr, "chunkup rm: %s: %s\n", id.c_str(),
                   reply.status == 404 ? "no such file" : Problem(target, reply).c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace chunkup::cli
