/*
 * Turns an httplib::Response into a libmicrohttpd reply. A plain body is moved into a heap string
 * that FreeString deletes. A content provider is moved into a Provided record. ProvideBlock asks
 * the provider for up to kReplyBlock bytes at a time and keeps the answer in pending. It copies
 * pending out over as many libmicrohttpd reads as that takes. FreeProvided reports the outcome to
 * the releaser and deletes the record. FetchShortBody turns a short provided body into a plain
 * one.
 */
#include "service/http/convert.h"

#include <strings.h>

#include <cstring>

#include "service/http/front.h"

namespace chunkup::service::http {

namespace {

// A reply whose body a handler's content provider makes piece by piece.
struct Provided {
  httplib::ContentProvider provider;
  httplib::ContentProviderResourceReleaser releaser;
  // length is the declared Content-Length. fetched counts the provider bytes taken so far, and it
  // is also the offset for the next provider call.
  size_t length = 0, fetched = 0;
  std::string pending;
  size_t pendingAt = 0;
  // Set to false when the provider fails or gives nothing; the releaser is then told the body did
  // not complete.
  bool ok = true;
};

ssize_t ProvideBlock(void* cls, uint64_t, char* buffer, size_t max) {
  auto* p = static_cast<Provided*>(cls);
  // The provider is asked again only after every byte of pending has been copied out.
  if (p->pendingAt >= p->pending.size()) {
    p->pending.clear();
    p->pendingAt = 0;
    if (p->fetched >= p->length) return MHD_CONTENT_READER_END_OF_STREAM;
    httplib::DataSink sink;
    sink.write = [p](const char* data, size_t size) {
      p->pending.append(data, size);
      return true;
    };
    sink.is_writable = [] { return true; };
    sink.done = [] {};
    const size_t want = std::min(p->length - p->fetched, kReplyBlock);
    // An answer that adds no bytes counts as a failure, because fetched would not advance and the
    // same range would be asked for forever.
    if (!p->provider(p->fetched, want, sink) || p->pending.empty()) {
      p->ok = false;
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    p->fetched += p->pending.size();
  }
  // At most max bytes go out per call; the rest stays in pending, from pendingAt, for the next
  // call.
  const size_t n = std::min(max, p->pending.size() - p->pendingAt);
  std::memcpy(buffer, p->pending.data() + p->pendingAt, n);
  p->pendingAt += n;
  return ssize_t(n);
}

void FreeProvided(void* cls) {
  auto* p = static_cast<Provided*>(cls);
  // The releaser gets true only when no error occurred and every declared byte was fetched.
  if (p->releaser) p->releaser(p->ok && p->fetched >= p->length);
  delete p;
}

void FreeString(void* cls) { delete static_cast<std::string*>(cls); }

}  // namespace

bool FetchShortBody(httplib::Response& res) {
  // Plain bodies, and bodies longer than kReplyBlock, are left for Convert to stream; both cases
  // return true.
  if (!res.content_provider_ || res.content_length_ > kReplyBlock) return true;
  std::string body;
  body.reserve(res.content_length_);
  httplib::DataSink sink;
  sink.write = [&body](const char* data, size_t size) {
    body.append(data, size);
    return true;
  };
  sink.is_writable = [] { return true; };
  sink.done = [] {};
  bool ok = true;
  while (ok && body.size() < res.content_length_) {
    const size_t before = body.size();
    // Every call must add bytes, or the loop stops as a failure. For example, with length 100, a
    // provider that gives 60 and then 40 succeeds after two calls.
    ok = res.content_provider_(before, res.content_length_ - before, sink) && body.size() > before;
  }
  ok = ok && body.size() == res.content_length_;
  if (res.content_provider_resource_releaser_) res.content_provider_resource_releaser_(ok);
  // With the provider cleared, Convert takes the plain-body path, and the releaser cannot run a
  // second time.
  res.content_provider_resource_releaser_ = nullptr;
  res.content_provider_ = nullptr;
  res.body = ok ? std::move(body) : std::string();
  return ok;
}

MHD_Response* Convert(httplib::Response& res) {
  MHD_Response* reply;
  if (res.content_provider_) {
    auto* p = new Provided;
    p->provider = std::move(res.content_provider_);
    p->releaser = std::move(res.content_provider_resource_releaser_);
    res.content_provider_resource_releaser_ = nullptr;
    p->length = res.content_length_;
    reply = MHD_create_response_from_callback(p->length, kReplyBlock, ProvideBlock, p, FreeProvided);
    // The record was never handed to libmicrohttpd, so it is freed here, and its releaser runs.
    if (!reply) FreeProvided(p);
  } else {
    auto* body = new std::string(std::move(res.body));
    reply = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), FreeString, body);
    if (!reply) delete body;
  }
  if (!reply) return nullptr;
  for (const auto& [name, value] : res.headers) {
    // libmicrohttpd does its own framing, so the handler's framing headers are dropped rather than
    // sent twice.
    if (strcasecmp(name.c_str(), "Content-Length") == 0 || strcasecmp(name.c_str(), "Transfer-Encoding") == 0) continue;
    MHD_add_response_header(reply, name.c_str(), value.c_str());
  }
  return reply;
}

}  // namespace chunkup::service::http
