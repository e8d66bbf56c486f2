/*
 * Parses a chunk store URL of the form s3:http(s)://HOST[:PORT]/BUCKET[/PREFIX] into an endpoint,
 * a bucket and a prefix. ParseS3Url strips the scheme and refuses user, query, fragment, escape
 * and space characters. It then splits the authority from the path and the port from the host, and
 * checks each part with the helpers in the anonymous namespace. Every failure goes through one
 * message that quotes the URL and the expected form, and location is written only after every
 * check has passed.
 */
#include "service/store/s3/s3_location.h"

#include <cctype>
#include <cstring>

namespace chunkup::service::store {

namespace {

bool AllOf(const std::string& text, const char* allowed) {
  for (unsigned char c : text)
    if (!std::isalnum(c) && !std::strchr(allowed, c)) return false;
  return true;
}

bool ValidHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  // A bracketed IPv6 host is checked without its brackets, so "[::1]" checks "::1" against
  // letters, digits, ':' and '.'.
  if (host.front() == '[') return host.back() == ']' && AllOf(host.substr(1, host.size() - 2), ":.");
  return AllOf(host, ".-");
}

bool ValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  // At most five digits, so stol cannot overflow here; "0" and "70000" are then refused by the
  // range.
  const long n = std::stol(port);
  return n >= 1 && n <= 65535;
}

bool ValidBucket(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (unsigned char c : bucket)
    if (!(std::islower(c) || std::isdigit(c) || c == '.' || c == '-')) return false;
  // Only lower-case letters, digits, '.' and '-' got this far, so both ends must be a letter or a
  // digit.
  return std::isalnum(static_cast<unsigned char>(bucket.front())) &&
         std::isalnum(static_cast<unsigned char>(bucket.back()));
}

// Every part of the prefix is a plain name: not empty, not "." or "..".
bool ValidPrefix(const std::string& prefix) {
  if (prefix.size() > 512 || !AllOf(prefix, "._-/")) return false;
  size_t start = 0;
  // The `<=` also checks the text after a final '/', so a trailing slash yields an empty part and
  // fails; "a//b" and "a/../b" fail the same way.
  while (start <= prefix.size()) {
    size_t end = prefix.find('/', start);
    if (end == std::string::npos) end = prefix.size();
    const std::string part = prefix.substr(start, end - start);
    if (part.empty() || part.find_first_not_of('.') == std::string::npos) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool ParseS3Url(const std::string& url, S3Location* location, std::string* error) {
  const auto fail = [&](const std::string& why) {
    *error = "--chunks " + url + ": " + why + " (expected s3:http(s)://HOST[:PORT]/BUCKET[/PREFIX])";
    return false;
  };
  std::string rest;
  std::string scheme;
  if (url.rfind("s3:http://", 0) == 0) {
    scheme = "http";
    rest = url.substr(10);
  } else if (url.rfind("s3:https://", 0) == 0) {
    scheme = "https";
    rest = url.substr(11);
  } else {
    return fail("not an s3: URL");
  }
  if (rest.find_first_of("?#@%\\ ") != std::string::npos) return fail("no user, query, fragment or escapes allowed");
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return fail("no bucket");
  const std::string authority = rest.substr(0, slash);
  std::string path = rest.substr(slash + 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string host = authority, port;
  const size_t colon = authority.rfind(':');
  // The port is split off only when no ']' follows the last colon: "[::1]:9000" gives port "9000",
  // while "[::1]" stays whole as the host.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!ValidPort(port)) return fail("bad port");
  }
  if (!ValidHost(host)) return fail("bad host");
  const size_t bucketEnd = path.find('/');
  const std::string bucket = path.substr(0, bucketEnd);
  const std::string prefix = bucketEnd == std::string::npos ? "" : path.substr(bucketEnd + 1);
  if (!ValidBucket(bucket)) return fail("bad bucket name");
  if (!prefix.empty() && !ValidPrefix(prefix)) return fail("bad prefix");
  // The endpoint keeps the authority as written, port included.
  location->endpoint = scheme + "://" + authority;
  location->bucket = bucket;
  // The prefix gets a trailing '/' so a chunk name can be appended to it directly.
  location->prefix = prefix.empty() ? "" : prefix + "/";
  return true;
}

}  // namespace chunkup::service::store
