/*
 * Checks a request's head before any route sees it. FramingProblem refuses body framings that two
 * readers could take differently, HostProblem accepts a Host only when HostNameOf can normalize it
 * and it is an address, localhost or an allowed name, and EscapeForLog makes request text
 * printable. The checks answer nullopt when they have nothing to refuse.
 */
#include "service/http/request_rules.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>

namespace chunkup::service {

std::optional<Refusal> FramingProblem(const httplib::Request& req) {
  const size_t lengths = req.get_header_value_count("Content-Length");
  const size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (lengths > 1) return Refusal{400, "more than one Content-Length"};
  if (codings > 1) return Refusal{400, "more than one Transfer-Encoding"};
  if (lengths && codings) return Refusal{400, "Content-Length together with Transfer-Encoding"};
  if (lengths) {
    const std::string value = req.get_header_value("Content-Length");
    // At most 18 digits keeps the value below 10^18, so it fits an int64 and a digit-by-digit
    // parse of it cannot overflow.
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
      return Refusal{400, "Content-Length must be a decimal number"};
  }
  // Compared without regard to case, so "Chunked" passes, while a list such as "gzip, chunked" is
  // refused with 501.
  if (codings && strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0)
    return Refusal{501, "the only transfer coding taken is chunked"};
  return std::nullopt;
}

std::optional<std::string> HostNameOf(std::string_view value) {
  std::string_view name, port;
  // Bracketed form: "[::1]:8080" gives name "::1" and port "8080"; anything other than ':' right
  // after ']' is malformed.
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // Unbracketed form: the first colon starts the port, so "example.org:80" gives "example.org",
    // and a bare "::1" is refused because its port part holds a colon.
    const size_t colon = value.find(':');
    name = value.substr(0, colon);
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
  }
  // The port is only checked for shape, up to five digits and possibly empty; its value is
  // dropped.
  if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5) return std::nullopt;
  std::string out(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out.empty()) return std::nullopt;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // ':' lets a bracketed IPv6 name through to the address check.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  return out;
}

bool IsIpLiteral(const std::string& name) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

std::optional<Refusal> HostProblem(const httplib::Request& req, const std::vector<std::string>& names) {
  const size_t hosts = req.get_header_value_count("Host");
  if (hosts > 1) return Refusal{400, "more than one Host header"};
  if (hosts == 0) {
    // HTTP/1.1 requires one; an HTTP/1.0 client may know nothing of it.
    if (req.version == "HTTP/1.0") return std::nullopt;
    return Refusal{400, "the request has no Host header"};
  }
  auto name = HostNameOf(req.get_header_value("Host"));
  if (!name) return Refusal{400, "malformed Host header"};
  // Addresses and localhost pass whatever names holds.
  if (IsIpLiteral(*name) || *name == "localhost") return std::nullopt;
  for (const auto& allowed : names)
    if (*name == allowed) return std::nullopt;
  return Refusal{421, "this service does not answer for the host " + *name};
}

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The backslash is escaped too, so an escape in the output cannot be confused with bytes from
    // the request: byte 0x1b becomes \x1b and '\' becomes \x5c; bytes from 0x80 up pass unchanged.
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace chunkup::service
