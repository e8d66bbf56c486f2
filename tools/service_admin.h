// "chunkup ls" and "chunkup rm": the service's file listing and deletion,
// spoken directly over HTTP (the library uploads; it neither lists nor deletes).
#pragma once

#include <string>
#include <vector>

namespace chunkup::cli {

// What the two commands need: the service's base URL ("http[s]://host:port")
// and, for a service that is not on this machine, its admin token.
struct AdminTarget {
  std::string baseUrl;
  std::string token;   // sent as "Authorization: Bearer TOKEN" when not empty
  std::string caFile;  // extra CA certificates for HTTPS, as the library takes them
};

// Prints the stored files, newest first: one line each ("LINKID  SIZE  DATE
// NAME  URL"), or one JSON object per line. Returns the exit status.
int ListFiles(const AdminTarget& target, bool json);
// Deletes each file; prints what happened to each. Returns the exit status
// (0 when every one was deleted).
int RemoveFiles(const AdminTarget& target, const std::vector<std::string>& linkIds);

}  // namespace chunkup::cli
