/*
 * Normalises the service location the user gives, and splits a URL into scheme, host and port for
 * messages and for the connection probe. ParseServiceAddress fills a local ServiceAddress and
 * copies it to *out only after every check passes, so a failed parse leaves *out as it was.
 * HostPort puts back the brackets around an IPv6 literal, which the parser stores without them.
 */
#include "tools/service_address.h"

namespace chunkup::cli {

std::string ServiceBaseUrl(std::string text) {
  // Text that already holds "://" keeps its scheme, whatever that scheme is.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string ServiceAddress::HostPort() const {
  // Any colon in the host is taken to mean an IPv6 literal: host ::1 with port 80 gives
  // "[::1]:80".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

bool ParseServiceAddress(const std::string& url, ServiceAddress* out) {
  ServiceAddress address;
  address.scheme = "http";
  std::string rest = url;
  const size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string::npos) {
    address.scheme = url.substr(0, schemeEnd);
    for (char& c : address.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (address.scheme != "http" && address.scheme != "https") return false;
    rest = url.substr(schemeEnd + 3);
  }
  // Path, query and fragment are dropped. User info up to the last '@' goes too, so "user@host:81"
  // yields host "host".
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    address.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      portText = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    // The last colon splits host from port. With no colon, substr(0, npos) takes the whole
    // authority as the host.
    address.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (address.host.empty()) return false;
  // Whitespace, control bytes and DEL anywhere in the host are refused.
  for (unsigned char c : address.host)
    if (c <= ' ' || c == 0x7F) return false;
  if (portText.empty()) {
    address.port = address.scheme == "https" ? "443" : "80";
  } else {
    // Allowing at most five digits keeps stoi in range. The number is then range-checked and
    // rewritten, so "08080" becomes "8080".
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
    const int port = std::stoi(portText);
    if (port < 1 || port > 65535) return false;
    address.port = std::to_string(port);
  }
  *out = address;
  return true;
}

}  // namespace chunkup::cli
