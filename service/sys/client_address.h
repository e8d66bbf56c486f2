// Who sent a request. Behind a balancer every request arrives from the
// balancer, so the client is taken from X-Forwarded-For, but only when the
// peer is a proxy the operator named (--trusted-proxy): anyone else could
// write any address there.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace chunkup::service {

class TrustedProxies {
 public:
  // addr: an IPv4 or IPv6 address. False when it is neither.
  bool Add(const std::string& addr);
  bool Trusts(const std::string& addr) const;
  bool Empty() const { return m_addrs.empty(); }

 private:
  std::vector<std::array<uint8_t, 16>> m_addrs;  // IPv4 as IPv4-mapped IPv6
};

struct RequestClient {
  std::string address;    // the client's address as text
  bool viaProxy = false;  // the request came through a trusted proxy
  // Loopback-only routes and the loopback exemptions: never through a proxy,
  // which would otherwise lend its own loopback address to everyone it admits.
  bool Loopback() const;
};

// The client of a request from peer carrying forwardedFor (every
// X-Forwarded-For line joined with commas, in order). From a trusted peer:
// the rightmost address in the header that is not itself a trusted proxy
// (each proxy appends the address it heard from, so entries left of the
// first untrusted one may be forged); the leftmost when all are trusted; the
// peer itself when the header is missing or that entry is not an address.
// From any other peer the header is ignored.
RequestClient ClientBehind(const TrustedProxies& trusted, const std::string& peer, const std::string& forwardedFor);

}  // namespace chunkup::service
