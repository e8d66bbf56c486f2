/*
 * Turns chunk bytes into keys and keys into the names chunk files use. Sha1 runs data through
 * OpenSSL's EVP digest, and FinalKey base64url-encodes the 20-byte result into a 28-character key.
 * IsValidKey checks that form, and KeyToHex and HexToKey convert it to and from 40 hex digits.
 * ChunkCountFor and ChunkLengthAt split a file size into kChunkSize pieces. A Sha1 object owns one
 * digest context: call Update any number of times, then FinalKey once.
 */
#include "service/text/chunk_key.h"

#include <openssl/evp.h>
#include <stdexcept>
#include <memory>

namespace chunkup::service {

Sha1::Sha1() : m_ctx(EVP_MD_CTX_new()) {
  // Throws rather than leaving a hasher that cannot digest; EVP_MD_CTX_new gives null when it
  // cannot allocate.
  if (!m_ctx || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 is not available");
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }

void Sha1::Update(const void* data, size_t size) {
  // Zero-length updates are skipped, so callers may pass a null pointer with size 0.
  if (size) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, size);
}

std::string Sha1::FinalKey() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // For SHA-1, length comes back as 20, so the encoded key is 27 characters plus one '='.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest, &length);
  return Base64UrlEncode(digest, length);
}

std::string Sha1Key(std::string_view data) {
  Sha1 sha;
  sha.Update(data.data(), data.size());
  return sha.FinalKey();
}

static int Base64UrlValue(char c);

// High nibble first: the byte 0xA5 becomes "a5", and the output is always twice as long as the
// input.
std::string BytesToHex(const unsigned char* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::string KeyToHex(std::string_view key) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  uint32_t bits = 0;
  int count = 0;
  // Only the first 27 characters carry bits; the trailing '=' is ignored. Those 27 × 6 = 162 bits
  // stop at 40 digits (160 bits), so the last two bits, zero in a valid key, are dropped.
  for (size_t i = 0; i < 27 && i < key.size(); ++i) {
    bits = (bits << 6) | uint32_t(Base64UrlValue(key[i]) & 63);
    count += 6;
    // Bits shifted past the top of the 32-bit buffer were already written out; only the low count
    // bits are pending, at most 9 right after a character is added.
    while (count >= 4 && out.size() < 40) {
      count -= 4;
      out += kHex[(bits >> count) & 15];
    }
  }
  return out;
}

std::optional<std::string> HexToKey(std::string_view hex) {
  // Only lower-case digits are accepted, so each key has exactly one hex name and "AB..." is
  // refused.
  if (hex.size() != 40) return std::nullopt;
  unsigned char digest[20];
  for (size_t i = 0; i < 20; ++i) {
    auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    int hi = value(hex[2 * i]), lo = value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  // The 20 bytes make six full groups and two left over: 24 characters, then 3 more and one '=',
  // giving 28.
  return Base64UrlEncode(digest, sizeof digest);
}

std::string Base64UrlEncode(const unsigned char* data, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters for each started group of three bytes: 20 bytes reserve 28.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives 8 bits: one full character and 2 bits of a second, then "==" pads the
  // group to four.
  if (size - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

static int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool IsValidKey(std::string_view key) {
  if (key.size() != 28 || key[27] != '=') return false;
  for (size_t i = 0; i < 27; ++i)
    if (Base64UrlValue(key[i]) < 0) return false;
  // 20 bytes fill 160 of the 162 bits of 27 characters: the last two must be 0.
  return (Base64UrlValue(key[26]) & 3) == 0;
}

// Rounded up without adding first: a client may claim a size near the 64-bit
// limit, where size + kChunkSize - 1 would overflow.
int64_t ChunkCountFor(int64_t fileSize) { return fileSize / kChunkSize + (fileSize % kChunkSize != 0 ? 1 : 0); }

// Every chunk is kChunkSize long except the last, which holds the rest. If kChunkSize were 4, a
// 10-byte file gives lengths 4, 4 and 2 for indexes 0, 1 and 2.
int64_t ChunkLengthAt(int64_t fileSize, int64_t index) {
  int64_t offset = index * kChunkSize;
  int64_t rest = fileSize - offset;
  return rest < kChunkSize ? rest : kChunkSize;
}

}  // namespace chunkup::service
