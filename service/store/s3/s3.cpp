/*
 * Opens the S3 chunk store. It parses the URL, takes the keys and region from the environment,
 * starts libcurl once per process, and builds an S3Chunks over a client of at most kMaxConnections
 * handles. The store is handed over only after a probe of the bucket succeeds, so *chunks is set
 * only when every step passes.
 */
#include "service/store/s3/s3.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "service/store/s3/s3_chunks.h"
#include "service/store/s3/s3_location.h"

namespace chunkup::service::store {

namespace {

// Connections to the store at once; a request beyond them waits for one.
constexpr size_t kMaxConnections = 16;

// An unset variable and an empty one both come back as "".
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool OpenS3Chunks(const std::string& url, std::unique_ptr<ChunkStore>* chunks, std::string* error) {
  S3Location location;
  if (!ParseS3Url(url, &location, error)) return false;
  S3Credentials credentials{Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"), Env("AWS_REGION")};
  if (credentials.accessKey.empty() || credentials.secretKey.empty()) {
    *error = "--chunks " + url + ": set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY to the store's keys";
    return false;
  }
  if (credentials.region.empty()) credentials.region = "us-east-1";
  // The region is placed inside the SigV4 setting "aws:amz:REGION:s3", so a colon would split that
  // setting. Spaces and line breaks are refused along with it.
  if (credentials.region.find_first_of(":\r\n ") != std::string::npos) {
    *error = "AWS_REGION " + credentials.region + " is not a region name";
    return false;
  }
  // Once per process, before the first handle (libcurl's rule).
  static std::once_flag once;
  static CURLcode initialized = CURLE_OK;
  // The result is static, so a failed start is reported by every later call as well.
  std::call_once(once, [] { initialized = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initialized != CURLE_OK) {
    *error = std::string("cannot start libcurl: ") + curl_easy_strerror(initialized);
    return false;
  }
  auto store = std::make_unique<S3Chunks>(std::make_unique<S3Client>(location, credentials, kMaxConnections));
  // On a failed probe the new store is dropped and *chunks is left untouched.
  if (!store->Probe(error)) return false;
  *chunks = std::move(store);
  return true;
}

}  // namespace chunkup::service::store
