// A handler's reply (httplib's Response, a content provider's included) as
// libmicrohttpd's.
#pragma once

#include <httplib.h>
#include <microhttpd.h>

namespace chunkup::service::http {

// Takes the body or the provider out of res; libmicrohttpd sets
// Content-Length itself. A provider is asked for kReplyBlock at a time, as
// the connection takes the bytes; one of a body no longer than that is asked
// for all of it here. Null when libmicrohttpd cannot make it, or a provider
// for a short body fails (the connection then ends: the client sees a broken
// transfer, as when a longer body fails midway).
MHD_Response* Convert(httplib::Response& res);

}  // namespace chunkup::service::http
