// What the library, the service and the command line must agree on to talk
// to each other: the chunk size and the addresses of the service's routes.
#pragma once

#include <cstdint>

namespace chunkup {

// Every chunk but a file's last is this long; chunk i starts at i << kChunkShift.
inline constexpr uint32_t kChunkSize = 4194304;  // 4 MiB
inline constexpr int kChunkShift = 22;
static_assert(kChunkSize == uint32_t{1} << kChunkShift);

// The file service's routes, below its host.
inline constexpr const char* kPreparePutPath = "/anonymous/prepare_put";
inline constexpr const char* kCommitPutPath = "/anonymous/commit_put";

// The web site's routes, below its base URL; the page id follows.
inline constexpr const char* kReceivePath = "/g/receive/";
inline constexpr const char* kUploadPagePath = "/g/upload/";

}  // namespace chunkup
