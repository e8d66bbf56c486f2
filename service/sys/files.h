// Durable file writes and folders.
#pragma once

#include <string>
#include <string_view>

namespace chunkup::service {

// Writes data to a fresh file in tmpDir, flushes it and renames it to finalPath,
// then flushes the directory: a crash leaves either nothing or the whole file.
bool AtomicWriteFile(const std::string& tmpDir, const std::string& finalPath, std::string_view data);
bool FsyncDirectory(const std::string& dir);
bool MakeDirs(const std::string& dir);
// ENOSPC or EDQUOT: the disk (or the service's share of it) is full.
bool IsDiskFullErrno(int error);

}  // namespace chunkup::service
