// One chunk body on its way to the S3 store: kept in memory (at most
// kChunkSize bytes) while SHA-1 gives its key and SHA-256 its signature, then
// sent in one PUT under that key by Finish. Dropped unfinished, it sends nothing.
#pragma once

#include <memory>
#include <string>

#include "service/store/chunk_store.h"
#include "service/text/chunk_key.h"

namespace chunkup::service::store {

class S3Chunks;

class S3Writer final : public ChunkWriter {
 public:
  explicit S3Writer(S3Chunks* store);
  ~S3Writer() override;

  // kFailed once the body passes kChunkSize: no chunk is longer.
  Status Write(const char* data, size_t size) override;
  int64_t Size() const override { return m_size; }
  std::string Key() override;
  Status Finish() override;

 private:
  S3Chunks* m_store;
  std::string m_body, m_key;
  int64_t m_size = 0;
  Sha1 m_sha1;
  void* m_sha256;  // OpenSSL's EVP_MD_CTX
  Status m_status = Status::kOk;
  bool m_sent = false;
};

}  // namespace chunkup::service::store
