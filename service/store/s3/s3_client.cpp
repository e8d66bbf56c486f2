#include "service/store/s3/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "service/store/s3/s3_xml.h"

namespace chunkup::service::store {

namespace {

// SHA-256 of nothing: what a request without a body is signed over.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr long kConnectMs = 5000;
// A transfer slower than this many bytes a second for this long is dropped.
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 20;
// No exchange takes longer, however it trickles (a chunk is at most 4 MiB).
constexpr long kWholeMs = 120000;
// How long a request waits for a free handle before it fails.
constexpr auto kHandleWait = std::chrono::seconds(30);

struct Transfer {
  const std::string* body = nullptr;
  size_t sent = 0;
  std::string* answer = nullptr;
  size_t maxAnswer = 0;
  bool tooLong = false;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = std::min(size * count, t->body->size() - t->sent);
  std::memcpy(buffer, t->body->data() + t->sent, n);
  t->sent += n;
  return n;
}

size_t WriteAnswer(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->answer->size() + n > t->maxAnswer) {
    t->tooLong = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->answer->append(data, n);
  return n;
}

}  // namespace

S3Client::S3Client(S3Location location, S3Credentials credentials, size_t maxHandles)
    : m_location(std::move(location)),
      m_credentials(std::move(credentials)),
      m_sigv4("aws:amz:" + m_credentials.region + ":s3"),
      m_maxHandles(maxHandles) {}

S3Client::~S3Client() {
  for (void* handle : m_idle) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* S3Client::Acquire() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_released.wait_for(lock, kHandleWait, [&] { return !m_idle.empty() || m_created < m_maxHandles; }))
    return nullptr;
  if (!m_idle.empty()) {
    void* handle = m_idle.back();
    m_idle.pop_back();
    return handle;
  }
  CURL* handle = curl_easy_init();
  if (handle) ++m_created;
  return handle;
}

void S3Client::Release(void* handle) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle.push_back(handle);
  }
  m_released.notify_one();
}

bool S3Client::Perform(const S3Request& request, S3Response* response) {
  *response = S3Response();
  CURL* curl = static_cast<CURL*>(Acquire());
  if (!curl) {
    response->problem = "no connection to the S3 store came free in time";
    return false;
  }
  // Reset keeps the handle's open connection for this request.
  curl_easy_reset(curl);
  std::string url = m_location.endpoint + "/" + m_location.bucket;
  if (!request.key.empty()) url += "/" + request.key;
  if (!request.query.empty()) url += "?" + request.query;
  const std::string payload = request.body ? request.bodySha256 : kEmptySha256;
  curl_slist* headers = curl_slist_append(nullptr, ("x-amz-content-sha256: " + payload).c_str());
  // curl's own "Expect: 100-continue" stays: a refusal comes before the body
  // is sent, and emptying it with "Expect:" would sign a header never sent.
  Transfer transfer;
  transfer.body = request.body;
  transfer.answer = &response->body;
  transfer.maxAnswer = request.maxAnswer;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kWholeMs);
  // The key and the secret go separately: a key may hold a colon.
  curl_easy_setopt(curl, CURLOPT_USERNAME, m_credentials.accessKey.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, m_credentials.secretKey.c_str());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, m_sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteAnswer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (std::strcmp(request.method, "HEAD") == 0) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (std::strcmp(request.method, "PUT") == 0) {
    static const std::string kNoBody;
    if (!transfer.body) transfer.body = &kNoBody;
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(transfer.body->size()));
  } else if (std::strcmp(request.method, "GET") != 0) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method);
  }
  if (!request.range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, request.range.c_str());

  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    response->problem = transfer.tooLong ? "the answer is longer than " + std::to_string(request.maxAnswer) + " bytes"
                                         : std::string(curl_easy_strerror(code));
    response->body.clear();
    Release(curl);
    return false;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) response->contentLength = length;
  Release(curl);
  if (response->status >= 300) response->problem = S3ErrorCode(response->body);
  return true;
}

}  // namespace chunkup::service::store
