/*
 * Decides which address a request counts as coming from. Parse maps IPv4 and IPv6 text to 16
 * bytes, so TrustedProxies compares both forms alike. ClientBehind splits X-Forwarded-For on
 * commas and walks it from the right, skipping listed proxies.
 */
#include "service/sys/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "service/sys/connection.h"

namespace chunkup::service {

namespace {

using Bytes = std::array<uint8_t, 16>;

std::optional<Bytes> Parse(const std::string& text) {
  Bytes b {};
  in_addr v4 {};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    b[10] = b[11] = 0xff;
    std::memcpy(b.data() + 12, &v4, 4);
    return b;
  }
  in6_addr v6 {};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(b.data(), v6.s6_addr, 16);
    return b;
  }
  return std::nullopt;
}

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  // Strips only spaces and tabs at both ends.
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool TrustedProxies::Add(const std::string& addr) {
  auto b = Parse(addr);
  if (!b) return false;
  m_addrs.push_back(*b);
  return true;
}

bool TrustedProxies::Trusts(const std::string& addr) const {
  auto b = Parse(addr);
  if (!b) return false;
  for (const Bytes& a : m_addrs)
    if (a == *b) return true;
  return false;
}

bool RequestClient::Loopback() const { return !viaProxy && IsLoopbackAddress(address); }

RequestClient ClientBehind(const TrustedProxies& trusted, const std::string& peer, const std::string& forwardedFor) {
  // The header is ignored unless the peer is in the list.
  if (!trusted.Trusts(peer)) return {peer, false};
  std::vector<std::string> hops;
  // An empty header still yields one empty hop, which Parse rejects, so the peer is used; a
  // trailing comma behaves the same way.
  for (size_t start = 0; start <= forwardedFor.size();) {
    size_t comma = forwardedFor.find(',', start);
    if (comma == std::string::npos) comma = forwardedFor.size();
    hops.push_back(Trim(forwardedFor.substr(start, comma - start)));
    start = comma + 1;
  }
  for (size_t i = hops.size(); i-- > 0;) {
    if (!Parse(hops[i])) return {peer, true};
    if (!trusted.Trusts(hops[i]) || i == 0) return {hops[i], true};
  }
  return {peer, true};
}

}  // namespace chunkup::service
