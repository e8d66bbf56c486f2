// Signed requests to one S3 endpoint over a bounded pool of libcurl handles
// (each keeps its connection open for the next request). Every request has a
// time limit: connecting, a stalled transfer and the whole exchange.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "service/store/s3/s3_location.h"

namespace chunkup::service::store {

struct S3Request {
  const char* method = "GET";  // GET, HEAD, PUT or DELETE
  std::string key;             // object name in the bucket ("" for the bucket itself)
  std::string query;           // values escaped with PercentEncode (as SigV4 does), names in order: signed as given
  std::string range;           // "FIRST-LAST" for a ranged GET, or ""
  const std::string* body = nullptr;  // PUT's body
  std::string bodySha256;      // hex SHA-256 of the body ("" for no body)
  size_t maxAnswer = 64 * 1024;  // a longer answer body fails the request
};

struct S3Response {
  long status = 0;             // 0: no answer (refused, timed out, cut short, too long)
  std::string body;
  int64_t contentLength = -1;  // as the answer declared it (HEAD)
  std::string problem;         // why there was no answer, or the store's error code
};

struct S3Credentials {
  std::string accessKey, secretKey, region;
};

class S3Client {
 public:
  S3Client(S3Location location, S3Credentials credentials, size_t maxHandles);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Sends the request and waits for its answer; false when none came (the
  // response says why). An answer with an error status returns true.
  bool Perform(const S3Request& request, S3Response* response);
  const S3Location& Location() const { return m_location; }

 private:
  void* Acquire();
  void Release(void* handle);

  const S3Location m_location;
  const S3Credentials m_credentials;
  const std::string m_sigv4;
  const size_t m_maxHandles;
  std::mutex m_mutex;
  std::condition_variable m_released;
  std::vector<void*> m_idle;
  size_t m_created = 0;
};

}  // namespace chunkup::service::store
