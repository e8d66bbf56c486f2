// The listening socket: binding it, why a bind failed, its backlog.
#pragma once

#include <sys/socket.h>

#include <string>

namespace chunkup::service::http {

// Binds host:port (port 0: any free one) and listens; the socket, or -1.
int Listen(const std::string& host, int port, int backlog, int* boundPort);
// Why host:port cannot be bound, found by trying it the way Listen does.
std::string BindProblem(const std::string& host, int port);
// The backlog the kernel gave the listening socket fd; -1 when unknown.
int ListenBacklog(int fd);
int PortOf(const sockaddr_storage& addr);

}  // namespace chunkup::service::http
