/*
 * Checks and cleans names as UTF-8. Decode reads one code point at a time and reports length 0 for
 * a byte it refuses. IsValidUtf8 walks the whole text with Decode. DisplayName rebuilds the text,
 * putting U+FFFD in place of refused bytes and of the characters Hidden names. UrlName applies
 * DisplayName first and then adds its own rule.
 */
#include "service/text/names.h"

#include <cstdint>

namespace chunkup::service {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The code point at text[i] and its length in bytes; length 0 for a byte
// that starts no well-formed sequence.
uint32_t Decode(std::string_view text, size_t i, size_t* length) {
  const auto byte = [&](size_t k) { return uint8_t(text[k]); };
  const uint8_t b = byte(i);
  *length = 0;
  if (b < 0x80) {
    *length = 1;
    return b;
  }
  // The lead byte sets the length: C2–DF gives two bytes, F0–F4 gives four, and other bytes from
  // E0 up give three. Continuation bytes 80–BF and the leads C0 and C1, which could only start
  // overlong forms, give 0.
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
  // A sequence cut short by the end of the text is refused rather than read past.
  if (n == 0 || i + n > text.size()) return 0;
  uint32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Longer overlong forms are caught by their value: E0 80 80 decodes to 0 in three bytes, below
  // 0x800, and is refused.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *length = n;
  return cp;
}

bool Hidden(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0, length = 0; i < text.size(); i += length)
    if (Decode(text, i, &length), length == 0) return false;
  return true;
}

std::string DisplayName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t length = 0;
    const uint32_t cp = Decode(name, i, &length);
    if (length == 0 || Hidden(cp)) {
      out += kReplacement;
      // A refused byte is replaced on its own and the walk moves on by one byte, so a valid
      // sequence right after it still survives.
      i += length ? length : 1;
      continue;
    }
    out.append(name.substr(i, length));
    i += length;
  }
  return out;
}

std::string UrlName(std::string_view name) {
  std::string out = DisplayName(name);
  // The check runs after DisplayName, on the text the URL will actually carry.
  if (out == "." || out == "..") return "file";
  return out;
}

}  // namespace chunkup::service
