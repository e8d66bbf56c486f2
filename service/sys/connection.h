// Client addresses and the TCP connection a request arrived on.
#pragma once

#include <string>

namespace chunkup::service {

// Breaks the TCP connection of the request served on this thread: finds the
// socket whose peer and local ports match and shuts it down both ways.
bool BreakConnection(const std::string& peerAddr, int peerPort, int localPort);

// The socket of the TCP connection with this peer and local port, or -1. For
// the thread serving that connection: it remembers the last one it found.
int FindConnectionSocket(const std::string& peerAddr, int peerPort, int localPort);

bool IsLoopbackAddress(const std::string& addr);
// Who a client is for what it may make the service hold: its IPv4 address,
// or the /64 network of its IPv6 address (one host usually has a whole /64
// to pick addresses from). An IPv4-mapped IPv6 address is its IPv4 address.
std::string ClientOf(const std::string& addr);

}  // namespace chunkup::service
