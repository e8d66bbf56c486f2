// Inside protocol/: where a listed chunk lies in the file, and reading it.
#pragma once

#include <cstdint>

#include "base/outcome.h"
#include "platform/platform.h"
#include "protocol/protocol.h"

namespace chunkup {

// Where a listed chunk lies; false when it lies beyond the file.
bool ChunkExtent(const Manifest& manifest, const ChunkOrder& order, uint64_t* offset, uint32_t* length);
// Reads `length` bytes at `offset`; kOk only when all of them were there.
Outcome ReadChunk(Platform& platform, const FilePath& path, uint64_t offset, uint32_t length, char* buffer);

inline constexpr int kAttemptsPerChunk = 6;
inline constexpr uint32_t kPausePollMs = 500;

// Sends the chunks with up to `parallelism` PUTs in flight (or as many as
// the measured throughput asks for, given the round trip when known, else
// 0): the rules of SendRequiredChunks, side by side.
Outcome SendChunksSideBySide(Platform& platform, const Manifest& manifest, const std::vector<ChunkOrder>& required,
                             const ChunkParallelism& parallelism, uint32_t roundTripMs, IChunkLoopObserver& observer);

}  // namespace chunkup
