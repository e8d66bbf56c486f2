// --dry-run: what an upload would send, asked of the service with one
// prepare request per file. The service keeps the upload record a prepare
// makes until it forgets unfinished uploads; no chunk is sent, and the new
// link a held file's prepare records is deleted again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/options.h"
#include "tools/upload/environment.h"
#include "tools/upload/job.h"

namespace chunkup::cli {

// Prints, per file, whether the service holds it whole or which share it
// would be sent; returns the exit status.
int DryRun(std::vector<std::unique_ptr<Job>>& jobs, const Options& options, const UploadEnvironment& env);

// The chunk keys of the file at `path` (4 MiB chunks): the base64url text,
// padded, of each chunk's SHA-1, as the service names chunks. False with
// `*error` set when the file cannot be read.
bool ChunkKeys(const std::string& path, std::vector<std::string>* keys, uint64_t* size, std::string* error);

}  // namespace chunkup::cli
