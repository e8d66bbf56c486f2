// A handler's reply (httplib's Response, a content provider's included) as
// libmicrohttpd's.
#pragma once

#include <httplib.h>
#include <microhttpd.h>

namespace chunkup::service::http {

// Takes the body or the provider out of res; libmicrohttpd sets
// Content-Length itself. A provider is asked for kReplyBlock at a time, as
// the connection takes the bytes. Null when libmicrohttpd cannot make it.
MHD_Response* Convert(httplib::Response& res);
// A provided body no longer than kReplyBlock read whole into res.body, on
// the caller's thread (a handler's, so that no store read runs on an event
// thread, and the reply goes out as one buffer). False when the provider
// fails; res then holds no body. Longer or plain bodies are left as they are.
bool FetchShortBody(httplib::Response& res);

}  // namespace chunkup::service::http
