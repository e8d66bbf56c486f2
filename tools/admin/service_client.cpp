/*
 * Sends the admin tool's HTTP calls to the service with libcurl and reads what comes back.
 * AdminTargetFrom settles the base URL, token and CA file once; Request uses them for each call,
 * filling a Reply whose body Collect gathers under a 64 MiB cap. Problem and OutcomeOf turn a
 * Reply into words and an exit kind, while ParseObject, TextMember and NumberMember read the JSON
 * in its body.
 */
#include "tools/admin/service_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "tools/output/text.h"
#include "tools/service_address.h"

namespace chunkup::cli {
namespace {

// Largest reply body kept; anything longer makes Collect end the transfer.
constexpr size_t kMaxReply = size_t{64} << 20;

// libcurl write callback: returning 0 makes libcurl stop with a write error, so an oversized reply
// ends with reached false and no partial success.
size_t Collect(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  if (body->size() + size * count > kMaxReply) return 0;
  body->append(data, size * count);
  return count;
}

// An unset variable and one set to "" both give "", so callers treat them alike.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

AdminTarget AdminTargetFrom(const std::string& serviceUrl) {
  AdminTarget target;
  target.baseUrl = serviceUrl;
  // Only without --service: the host from the environment, else the build's default, each shaped
  // by ServiceBaseUrl.
  if (target.baseUrl.empty()) {
    const std::string fromEnvironment = Variable("CHUNKUP_FILE_SERVICE_HOST");
    target.baseUrl = ServiceBaseUrl(fromEnvironment.empty() ? CHUNKUP_DEFAULT_FILE_SERVICE : fromEnvironment);
  }
  target.token = Variable("CHUNKUP_ADMIN_TOKEN");
  target.caFile = Variable("CHUNKUP_CA_FILE");
  return target;
}

Reply Request(const AdminTarget& target, const char* method, const std::string& url, const std::string* body) {
  Reply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) {
    reply.error = "cannot start libcurl";
    return reply;
  }
  char errorText[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  const std::string authorization = "Authorization: Bearer " + target.token;
  // An empty token sends no Authorization header at all.
  if (!target.token.empty()) headers = curl_slist_append(headers, authorization.c_str());
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  // Any other scheme is refused, in the URL given and in redirects alike.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which a threaded program needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, target.timeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (!target.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, target.caFile.c_str());
  const CURLcode code = curl_easy_perform(h);
  // The status stays 0 when no answer came.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.reached = code == CURLE_OK;
  // libcurl's detailed message when it wrote one, else the generic text for the code.
  if (!reply.reached) reply.error = errorText[0] ? errorText : curl_easy_strerror(code);
  curl_slist_free_all(headers);
  return reply;
}

std::string Problem(const AdminTarget& target, const Reply& reply) {
  if (!reply.reached) return "cannot reach " + Printable(target.baseUrl) + ": " + Printable(reply.error);
  std::string words = std::to_string(reply.status);
  const std::string message = ServiceMessage(reply.body);
  if (!message.empty()) words += ": " + message;
  if (reply.status == 401 || reply.status == 403) words += " (a service elsewhere needs CHUNKUP_ADMIN_TOKEN)";
  return "the service answered " + words;
}

Outcome OutcomeOf(const Reply& reply) {
  // A 4xx is the service refusing the request itself, but 408 and 429 may pass on a later try: 404
  // gives kRefused, 429 or 503 gives kService.
  if (reply.reached && reply.status >= 400 && reply.status < 500 && reply.status != 408 && reply.status != 429) {
    return Outcome::kRefused;
  }
  return Outcome::kService;
}

bool ParseObject(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Valid JSON that is not an object, such as "[1]", is also false.
  return reader->parse(text.data(), text.data() + text.size(), value, &errors) && value->isObject();
}

std::string TextMember(const Json::Value& value, const char* member) {
  const Json::Value& v = value[member];
  return v.isString() ? v.asString() : std::string();
}

// jsoncpp throws on asInt64 of a value beyond int64.
int64_t NumberMember(const Json::Value& value, const char* member) {
  const Json::Value& v = value[member];
  return v.isInt64() ? v.asInt64() : 0;
}

}  // namespace chunkup::cli
