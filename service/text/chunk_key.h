// Chunk keys: the base64url text of a chunk's SHA-1, and the hexadecimal
// names the embedded backend files chunks under; chunk sizes of a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/wire.h"

namespace chunkup::service {

// The clients' chunk size, in the type of the service's offsets.
inline constexpr int64_t kChunkSize = int64_t{chunkup::kChunkSize};

// Incremental SHA-1 (OpenSSL's EVP interface underneath).
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void Update(const void* data, size_t size);
  std::string FinalKey();  // 28-char base64url text of the digest
 private:
  void* m_ctx;
};

std::string Base64UrlEncode(const unsigned char* data, size_t size);
// A chunk key is the base64url text of a 20-byte digest: 27 characters of the
// url-safe alphabet and one '='. Anything else (dots, slashes, ...) is refused.
bool IsValidKey(std::string_view key);
std::string Sha1Key(std::string_view data);
// The 40 lower-case hexadecimal digits of a valid key's digest: what chunk
// files are named by, so no file name starts with '-' (a key may).
std::string KeyToHex(std::string_view key);
// Bytes as lower-case hex, two digits each.
std::string BytesToHex(const unsigned char* data, size_t size);
// A 40-digit lower-case hexadecimal name back to its key; nullopt otherwise.
std::optional<std::string> HexToKey(std::string_view hex);

int64_t ChunkCountFor(int64_t fileSize);
int64_t ChunkLengthAt(int64_t fileSize, int64_t index);

}  // namespace chunkup::service
