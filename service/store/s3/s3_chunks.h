// The chunk store on S3. Each chunk is one object named
// <prefix>chunks/<40 hexadecimal digits of its digest> (so no name needs
// escaping and none starts with '-'); other objects under the prefix are left
// alone and never listed. The layout is known to this file and its .cpp only.
//
// A body is received into memory (at most one chunk's length, kChunkSize; PUTs
// in flight are bounded by the service's workers) while it is hashed with
// SHA-1 for its key and SHA-256 for the request's signature, and is sent to
// the store only once it is whole, under the key its bytes give: a body that
// does not match the key a client named is never stored under that key.
// Reads fetch a window ahead (see s3_read_ahead.h).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "service/store/chunk_store.h"
#include "service/store/s3/s3_client.h"
#include "service/store/s3/s3_read_ahead.h"

namespace chunkup::service::store {

class S3Chunks final : public ChunkStore {
 public:
  explicit S3Chunks(std::unique_ptr<S3Client> client);

  // Whether the bucket answers to the keys; false with a message.
  bool Probe(std::string* error);

  Status Size(const std::string& key, int64_t* size) override;
  Status Begin(std::unique_ptr<ChunkWriter>* writer) override;
  Status Read(const std::string& key, int64_t offset, int64_t length, std::string* out) override;
  Status List(const std::function<bool(const std::vector<std::string>& keys)>& each) override;
  Status Remove(const std::string& key, int64_t* bytes) override;
  // True unless a write found the store full in the last half minute.
  bool RoomForNewData() override;
  void NoteFull(const std::string& what) override;

  // What a failed or refused exchange means for the caller (kFull only for
  // a write); logs the reason (at most once every ten seconds).
  Status Classify(bool answered, const S3Response& response, const char* what, bool writing = false);
  Status Failed(const std::string& why, const char* what);  // Classify for a reason of our own
  Status Put(const std::string& key, const std::string& body, const std::string& sha256);

 private:
  std::string NameOf(const std::string& key) const;

  std::unique_ptr<S3Client> m_client;
  const std::string m_listPrefix;  // <prefix>chunks/
  ReadAhead m_readAhead;
  std::atomic<int64_t> m_fullUntilMs{0};
  std::atomic<int64_t> m_fullLoggedMs{0};
  std::atomic<int64_t> m_failureLoggedMs{0};
};

}  // namespace chunkup::service::store
