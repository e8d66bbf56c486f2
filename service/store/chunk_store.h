// Where chunk bodies live, addressed by their key (the base64url SHA-1 of the
// body). How a backend lays them out is its own business.
//
// Every method may be called from any thread at once. Several service
// instances may share one chunk store; nothing here relies on state kept in
// one process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/store/status.h"

namespace chunkup::service::store {

// Receives one body while hashing it. Nothing is visible under any key until
// Finish succeeds; a writer dropped unfinished leaves nothing behind.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // kFull when the store ran out of room, kFailed for another failure; once
  // it fails, later calls fail the same way.
  virtual Status Write(const char* data, size_t size) = 0;
  virtual int64_t Size() const = 0;
  // The key of the body, once the last Write is done (the same on every call).
  virtual std::string Key() = 0;
  // Stores the body under Key(). Durable on kOk: a crash after it keeps the
  // chunk. A body already held under that key is left as it is.
  virtual Status Finish() = 0;
};

class ChunkStore {
 public:
  virtual ~ChunkStore() = default;
  // The size of the chunk held under key; kNotFound when none is.
  virtual Status Size(const std::string& key, int64_t* size) = 0;
  // A writer for one new body; kFull or kFailed when none can be started.
  virtual Status Begin(std::unique_ptr<ChunkWriter>* writer) = 0;
  // Reads length bytes from offset of the chunk under key into out (whole or
  // not at all). kNotFound when the chunk is not held (any more).
  virtual Status Read(const std::string& key, int64_t offset, int64_t length, std::string* out) = 0;
  // Calls each with the key of every chunk held when the call starts, in
  // batches (a chunk stored meanwhile may or may not be seen); stops when
  // each returns false.
  virtual Status List(const std::function<bool(const std::vector<std::string>& keys)>& each) = 0;
  // Removes the chunk; bytes: its size. kNotFound when none was held.
  virtual Status Remove(const std::string& key, int64_t* bytes) = 0;
  // Whether new data (a chunk, an upload, a file record, a report) may be
  // stored now. False while the store is short of room.
  virtual bool RoomForNewData() = 0;
  // A write found the store full: the backend notes it (the embedded one logs
  // at most once a minute) and may free room it keeps for deletions.
  virtual void NoteFull(const std::string& what) = 0;
};

}  // namespace chunkup::service::store
