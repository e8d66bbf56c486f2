// Rules every request meets before any route sees it: one unambiguous body
// framing, a Host this service answers for; and how request text reaches the
// log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace chunkup::service {

struct Refusal {
  int status = 400;
  std::string message;
};

// Two Content-Length headers, Content-Length with Transfer-Encoding (how a
// request is smuggled past a proxy that reads it the other way), a length
// that is not a plain decimal number, or a transfer coding other than
// chunked. Such a request is refused before its body is read.
std::optional<Refusal> FramingProblem(const httplib::Request& req);

// The host name of a Host header value ("name", "name:port", "[v6]:port"),
// in lower case without a final dot; nullopt when the value is malformed.
std::optional<std::string> HostNameOf(std::string_view value);
bool IsIpLiteral(const std::string& name);

// A Host header naming anything but an address, localhost or one of names is
// refused: a page whose name an attacker re-points at this machine (DNS
// rebinding) must not reach it as if it were this service's own.
std::optional<Refusal> HostProblem(const httplib::Request& req, const std::vector<std::string>& names);

// Text from a request with control bytes, DEL and '\' written as \xNN, so a
// request cannot write to the terminal that shows the log.
std::string EscapeForLog(std::string_view text);

}  // namespace chunkup::service
