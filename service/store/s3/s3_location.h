// Where an S3 chunk store lives, read from s3:http(s)://HOST[:PORT]/BUCKET[/PREFIX].
#pragma once

#include <string>

namespace chunkup::service::store {

struct S3Location {
  std::string endpoint;  // "http://host:port", no trailing slash
  std::string bucket;
  std::string prefix;    // "" or "some/folder/" (always ends with '/')
};

// False with a message for anything but the form above: a bucket of 3 to 63
// lower-case letters, digits, '.' and '-'; a prefix of letters, digits and
// "._-/" without empty or dot-only parts (so no name needs escaping in a URL
// or in the request's signature); no user, query or fragment.
bool ParseS3Url(const std::string& url, S3Location* location, std::string* error);

}  // namespace chunkup::service::store
