// Inside http/: how a request borrows the easy handle of the thread's
// Connections, or makes one of its own.
#pragma once

#include <curl/curl.h>

#include "http/shared_dns_cache.h"

namespace chunkup {

// An easy handle for one request, with its options at their defaults and
// CURLOPT_NOSIGNAL set: the thread's reused one when it has one free, else a
// new one. Null when libcurl cannot make one.
CURL* TakeRequestHandle();
// Ends the request: a borrowed handle goes back, keeping `lease` when the
// request `attached` it (the handle has left its old share then); a handle of
// its own is cleaned up, and then `lease` dropped.
void ReturnRequestHandle(CURL* handle, DnsCacheLease lease, bool attached);

// Whether CURL_RESHARE_HANDLE asks the next request for a fresh share (see
// transport.cpp); such a request starts afresh, on no idle connection either.
bool ShareRenewalAsked();

}  // namespace chunkup
