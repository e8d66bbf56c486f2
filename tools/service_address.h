// The service's address: the one rule that "host:port" means plain HTTP, and
// the scheme, host and port the messages name.
#pragma once

#include <string>

namespace chunkup::cli {

// `text` as a base URL: "host:port" becomes "http://host:port" (as the
// library reads CHUNKUP_FILE_SERVICE_HOST); trailing slashes go.
std::string ServiceBaseUrl(std::string text);

// The scheme, host and port of a service URL ("https://files.example:8443/x").
// The port defaults to 80 or 443 when the URL names none; a URL without a
// scheme is plain HTTP, as the library treats it.
struct ServiceAddress {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for an IPv6 literal
  std::string port;
  std::string HostPort() const;  // "host:port", IPv6 in brackets
};
bool ParseServiceAddress(const std::string& url, ServiceAddress* out);

}  // namespace chunkup::cli
