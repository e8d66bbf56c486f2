// Inside http/: the libcurl side of a request, for transport.cpp and the
// tests of http/. Nothing above http/ includes this.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "http/shared_dns_cache.h"
#include "http/transport.h"

namespace chunkup {

// `replyWaitMs`, when given, gets the request's wait for its reply (see
// HttpResult), or 0.
CURLcode PerformPost(Platform& platform, HeaderList headers, ByteBuffer& body, const char* url, const char* data,
                     size_t size, ByteBuffer& headerText, size_t maxBodyBytes = kMaxReplyBytes,
                     uint32_t* replyWaitMs = nullptr);

// libcurl callbacks. AppendBytes takes a ByteBuffer and keeps to
// kMaxReplyBytes; AppendCapped takes a CappedBuffer.
struct CappedBuffer {
  ByteBuffer* bytes;
  size_t limit;
};
size_t AppendBytes(char* data, size_t size, size_t count, void* buffer);
size_t AppendCapped(char* data, size_t size, size_t count, void* buffer);
size_t ReadUploadSource(char* target, size_t size, size_t count, void* source);
int SeekUploadSource(void* source, curl_off_t offset, int origin);

// How long a PUT waits for its answer once its body has wholly arrived;
// tests shorten it. 0 puts the default back.
void SetAnswerWaitMsForTesting(uint64_t ms);

// Option steps shared by both request kinds. The lease keeps the attached
// share alive: hold it until after curl_easy_cleanup of `handle`.
[[nodiscard]] DnsCacheLease AttachSharedDnsCache(CURL* handle);
void ApplySpeedLimits(CURL* handle);

}  // namespace chunkup
