/*
 * Makes random hex ids and compares secret strings without stopping at the first difference.
 */
#include "service/text/random.h"

#include <openssl/rand.h>
#include <random>
#include <vector>

#include "service/text/chunk_key.h"

namespace chunkup::service {

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  // If OpenSSL's generator fails, std::random_device fills the buffer instead, with one call per
  // byte.
  if (RAND_bytes(buffer.data(), int(bytes)) != 1) {
    std::random_device rd;
    for (auto& b : buffer) b = static_cast<unsigned char>(rd());
  }
  return BytesToHex(buffer.data(), buffer.size());
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // The loop runs over a's length only: unequal sizes already set diff, and bytes past the end of
  // b are compared with 0.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

}  // namespace chunkup::service
