// Every HTTP request of the library: small POSTs whose reply body is kept,
// and chunk PUTs from memory with progress and cancel through an ITskCallBack.
// Requests speak only http and https, whatever a URL says. libcurl does the
// work, but its types stay inside http/ (see curl_request.h): the layers above
// see results as plain numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/transfer_code.h"
#include "http/transfer_callback.h"
#include "platform/platform.h"

namespace chunkup {

using ByteBuffer = std::vector<char>;
// Null-terminated array of complete header lines; null means no extra lines.
using HeaderList = const char**;

inline constexpr const char* kContentTypeHeader = "Content-Type: application/octet-stream";
inline constexpr const char* kNoExpectHeader = "Expect:";
inline constexpr const char* kKeepAliveHeader = "Connection: Keep-Alive";

// Replies are small JSON texts; a reply body or header text beyond this ends
// the request with libcurl's write error instead of filling memory. A request
// whose reply grows with the file (the prepare reply lists every chunk the
// service lacks) passes a larger limit for its body.
inline constexpr size_t kMaxReplyBytes = size_t{4} << 20;

// What a PUT sends. After the PUT, `remaining` and `goOn` tell whether the
// whole chunk went out.
struct UploadSource {
  const char* data = nullptr;  // not owned; lives until the PUT returns
  uint32_t offset = 0;
  uint32_t remaining = 0;
  uint8_t goOn = 1;
  ITskCallBack* callback = nullptr;
  AbortCause cause = AbortCause::kNone;  // why the PUT was aborted, when it was
};

// How a request ended: libcurl's result, and the final reply's status when
// the transfer itself succeeded.
struct HttpResult {
  int code = kTransferCompleted;  // a CURLcode
  int status = -1;  // -1: no status line (or the transfer failed)
  // From the request's last byte handed over to the reply's first byte: a
  // round trip plus the server's time for a small request. 0 when unknown.
  uint32_t replyWaitMs = 0;
};

// Every request takes the platform it runs on: it reads a private CA file
// (CHUNKUP_CA_FILE) through it.
//
// POSTs `body` to `url` with the three standard header lines; `reply` gets
// the reply's body. A body past `maxReplyBytes` fails the request.
HttpResult PostRequest(Platform& platform, const char* url, const std::string& body, ByteBuffer& reply,
                       size_t maxReplyBytes = kMaxReplyBytes);

// True for a URL that names http or https (in any case) explicitly. Only
// such URLs from the network are ever requested.
bool IsHttpUrl(const char* url);

// One chunk PUT; libcurl's result (a CURLcode). `headerText` collects the
// reply's header blocks for ParseHttpStatus. It ends early, aborted, once
// `source.callback` says so, whatever phase it is in (the body going out or
// stalled, the answer awaited); and it ends timed out when, its body wholly
// delivered, no answer comes within kAnswerWaitMs (see transport.cpp).
int PerformPut(Platform& platform, HeaderList headers, ByteBuffer& body, const char* url, UploadSource& source,
               ByteBuffer& headerText);

// The status of the final reply in collected header text, or -1.
int ParseHttpStatus(const char* begin, const char* end);

// The present lines in order plus a terminating null, or null when all three
// are null. Release with FreeHeaderList.
HeaderList MakeHeaderList(const char* first, const char* second, const char* third);
void FreeHeaderList(HeaderList list);

}  // namespace chunkup
