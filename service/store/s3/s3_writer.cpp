/*
 * Feeds each written block to SHA-1 and SHA-256 and appends it to m_body. Finish then hands the
 * body, the SHA-1 key and the hex SHA-256 to S3Chunks::Put. m_status records the first failure,
 * and every later Write or Finish returns it.
 */
#include "service/store/s3/s3_writer.h"

#include <openssl/evp.h>

#include "service/store/s3/s3_chunks.h"
#include "service/text/chunk_key.h"

namespace chunkup::service::store {

S3Writer::S3Writer(S3Chunks* store) : m_store(store), m_sha256(EVP_MD_CTX_new()) {
  // If the SHA-256 context cannot be made or started, the writer begins failed and never sends.
  if (!m_sha256 || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_sha256), EVP_sha256(), nullptr) != 1)
    m_status = Status::kFailed;
}

S3Writer::~S3Writer() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_sha256)); }

Status S3Writer::Write(const char* data, size_t size) {
  // After Finish, a Write answers kFailed even when the PUT succeeded.
  if (m_status != Status::kOk || m_sent) return m_status == Status::kOk ? Status::kFailed : m_status;
  // The size is checked before hashing, so both digests cover only the bytes accepted.
  if (int64_t(m_body.size() + size) > kChunkSize) return m_status = Status::kFailed;
  m_sha1.Update(data, size);
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_sha256), data, size) != 1) return m_status = Status::kFailed;
  m_body.append(data, size);
  m_size += int64_t(size);
  return Status::kOk;
}

std::string S3Writer::Key() {
  // FinalKey runs once; later calls return the cached key.
  if (m_key.empty()) m_key = m_sha1.FinalKey();
  return m_key;
}

Status S3Writer::Finish() {
  if (m_status != Status::kOk || m_sent) return m_status;  // a second call answers as the first
  m_sent = true;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_sha256), digest, &length) != 1) return m_status = Status::kFailed;
  m_status = m_store->Put(Key(), m_body, BytesToHex(digest, length));
  std::string().swap(m_body);  // the memory goes back now, not when the route drops the writer
  return m_status;
}

}  // namespace chunkup::service::store
