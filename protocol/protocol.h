// The conversation with the file service: prepare, chunk transfer, commit.
// Each step takes what it needs as values (the manifest, the service's
// address) and answers with an Outcome; the task runs them in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "base/wire.h"
#include "http/transfer_callback.h"
#include "http/transport.h"
#include "platform/platform.h"

namespace chunkup {

inline constexpr const char* kPathPrefix = "home/";

// What the service is told about the file.
struct Manifest {
  FilePath path;
  std::string name;  // the file name, UTF-8
  uint64_t size = 0;
  std::optional<FileTimestamp> lastWrite;  // empty when the file system would not tell
  uint32_t chunkCount = 0;
  std::vector<uint8_t> digests;  // 20 bytes per chunk, in chunk order
};

// The file-service host followed by `path`. A host written without a scheme
// is reached over plain HTTP.
std::string FileServiceUrl(const std::string& fileServiceHost, const char* path);

// --- prepare ---

// One chunk the service asked for, and where to PUT it.
struct ChunkOrder {
  uint32_t index = 0;
  std::string url;
};

struct PrepareDecision {
  // kOk: send `required`, then commit. kAlreadyHeld: nothing to send; `url`
  // and `linkId` say where the file is. Anything else: the upload failed.
  Outcome outcome;
  std::vector<ChunkOrder> required;  // each chunk of the file at most once
  size_t listedCount = 0;            // entries in "required"; 0 when the reply is not followed
  std::optional<std::string> url;
  std::optional<std::string> linkId;
  // The prepare request's wait for its answer: about one round trip to the
  // service. 0 when unknown.
  uint32_t roundTripMs = 0;
};

// The largest prepare reply taken for a file of `chunkCount` chunks: it lists
// every chunk the service lacks with its URL, so it grows with the file.
size_t PrepareReplyLimit(uint32_t chunkCount);
// Announces the file.
PrepareDecision PreparePut(Platform& platform, const std::string& fileServiceHost, const Manifest& manifest);

// --- chunks ---

// How many chunk PUTs an upload keeps in flight at once.
inline constexpr uint32_t kMostChunksInFlight = 16;
struct ChunkParallelism {
  uint32_t count = 1;      // a fixed number, 1 to kMostChunksInFlight
  bool automatic = false;  // chosen from the measured throughput while sending
  // CHUNKUP_BODIES_IN_TURN=1: the bodies of the PUTs in flight go out one
  // after another, in list order, instead of side by side.
  bool bodiesInTurn = false;
};
// The value of CHUNKUP_PARALLEL_CHUNKS: absent (null), empty or "1": one at a
// time; "2" to "16": that many; "auto" (any case): automatic; anything else
// counts as absent.
ChunkParallelism ParseChunkParallelism(const std::string* text);
ChunkParallelism ChunkParallelismFromEnvironment();
// The most chunk PUTs an upload of `chunks` chunks starts with in flight,
// whatever the round trip: the fixed count, or under `auto` the tuner's first
// count over a long round trip, twice that with bodies in turn for a file of
// 16 chunks or more (see SendChunksSideBySide); never more than `chunks`.
uint32_t MostFirstInFlight(const ChunkParallelism& parallelism, size_t chunks);

// What the chunk loop needs of the upload besides progress and cancel. With
// more than one chunk in flight, OnProgress and IsCancelled are called from
// several threads at once.
class IChunkLoopObserver : public ITskCallBack {
 public:
  virtual bool IsPaused() = 0;
  // Progress starts here: the chunks the service did not ask for count as
  // sent, each at its length in the file.
  virtual void PresetProgress(int64_t bytes) = 0;
  // Read once per transfer; one chunk at a time unless the upload chose more.
  virtual ChunkParallelism Parallelism() { return ChunkParallelism{}; }

 protected:
  ~IChunkLoopObserver() = default;
};

// Sends each ordered chunk, up to six attempts each, holding between attempts
// while paused. One at a time, the next chunk is read while the current one is
// sent; side by side (observer.Parallelism()), chunks start in list order and
// the first chunk to fail every attempt aborts the PUTs still in flight.
// After a cancel no further chunk is read or sent, and the loop ends with kOk
// so the upload goes on to its commit. The outcome of the last attempt when a
// chunk failed every one.
Outcome SendRequiredChunks(Platform& platform, const Manifest& manifest, const PrepareDecision& decision,
                           IChunkLoopObserver& observer);
// One attempt: reads the chunk from the file (unless `preread` holds its
// `length` bytes already), then PUTs it. Bytes counted during an attempt that
// fails are taken back.
Outcome SendChunk(Platform& platform, const FilePath& path, const std::string& url, uint64_t offset,
                  uint32_t length, ITskCallBack& callback, const char* preread = nullptr);

// --- commit ---

struct CommitResult {
  Outcome outcome;
  std::optional<std::string> url;
};

// "editTime": 100-ns intervals since 1970 in signed decimal. A time the file
// system would not tell goes out as the 1601 origin of the Windows clock,
// "-116444736000000000", as it always has.
std::string EditTimeText(const std::optional<FileTimestamp>& lastWrite);
CommitResult CommitPut(Platform& platform, const std::string& fileServiceHost, const Manifest& manifest);

// The Outcome of a request that did not answer as the step needed.
Outcome OutcomeOfFailedRequest(const HttpResult& result);

}  // namespace chunkup
