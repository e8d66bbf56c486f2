/*
 * Turns any bytes from file names and service replies into text that is valid JSON or harmless on
 * a terminal, and measures and cuts that text by terminal columns. DecodeUtf8 is the one decoder
 * every other function steps through, so an ill-formed byte is handled the same way everywhere:
 * one replacement and one column. Glyphs pairs each code point with its byte offset and its width
 * from CodePointWidth. DisplayWidth, the padding, Fit and Wrap functions cut only at those
 * offsets, so they never split a sequence. ReadQuoted and ServiceMessage pull a message out of a
 * reply, and ServiceMessage passes it through Printable before it is measured.
 */
#include "tools/output/text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace chunkup::cli {

// The caller must pass i < text.size(); only the continuation bytes are bounds-checked. Example:
// the bytes C3 A9 give value 0x03, then (0x03 << 6) | 0x29 = 0xE9, with length 2.
size_t DecodeUtf8(const std::string& text, size_t i, char32_t* code) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *code = b0;
    return 1;
  }
  size_t length;
  char32_t value;
  char32_t minimum;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte (10xxxxxx), or a lead byte of F8 or above, cannot start a sequence.
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // This rejects overlong forms (C0 80 decodes to 0, below its minimum of 0x80), values past
  // U+10FFFF and UTF-16 surrogate halves, so every accepted sequence is the shortest encoding of a
  // scalar value.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      char32_t code;
      const size_t length = DecodeUtf8(text, i, &code);
      // Each ill-formed byte becomes its own U+FFFD escape, and decoding restarts at the next
      // byte, which gets its own chance to start a sequence.
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
    }
  }
  out += '"';
  return out;
}

std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t code;
    const size_t length = DecodeUtf8(text, i, &code);
    // DEL and the C1 controls are 0x7F to 0x9F. A C1 code point arrives as a two-byte sequence, so
    // the test is made on the decoded value, not byte by byte.
    if (length == 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      out += '?';
      // An ill-formed byte advances by one, so each bad byte becomes exactly one '?'.
      i += length == 0 ? 1 : length;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

namespace {

// Columns one code point takes. A compact table rather than wcwidth(): the
// answer must not depend on the user's locale, and a near miss only costs a
// column of padding, because every line is cut to the terminal's width anyway.
int CodePointWidth(char32_t code) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kZeroWidth[] = {
      {0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
      {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  // The zero-width table is checked first. A code point in neither table takes one column.
  for (const Range& r : kZeroWidth)
    if (code >= r.first && code <= r.last) return 0;
  for (const Range& r : kWide)
    if (code >= r.first && code <= r.last) return 2;
  return 1;
}

// Splits `text` into code points with their byte offsets and widths; an
// ill-formed byte counts as one column of its own.
struct Glyph {
  size_t offset;
  size_t length;
  int width;
};
std::vector<Glyph> Glyphs(const std::string& text) {
  std::vector<Glyph> glyphs;
  for (size_t i = 0; i < text.size();) {
    char32_t code;
    const size_t length = DecodeUtf8(text, i, &code);
    if (length == 0) {
      // Width 1 matches the single '?' that Printable puts in the byte's place.
      glyphs.push_back({i, 1, 1});
      ++i;
    } else {
      glyphs.push_back({i, length, CodePointWidth(code)});
      i += length;
    }
  }
  return glyphs;
}

}  // namespace

std::string PadRight(std::string text, int width) {
  const int have = DisplayWidth(text);
  // Text already at or beyond the width comes back unchanged; padding never cuts.
  if (have < width) text.append(static_cast<size_t>(width - have), ' ');
  return text;
}

std::string PadLeft(const std::string& text, int width) {
  const int have = DisplayWidth(text);
  return have < width ? std::string(static_cast<size_t>(width - have), ' ') + text : text;
}

int DisplayWidth(const std::string& text) {
  int width = 0;
  for (const Glyph& g : Glyphs(text)) width += g.width;
  return width;
}

std::string FitLeft(const std::string& text, int columns) {
  if (columns <= 0) return {};
  if (DisplayWidth(text) <= columns) return text;
  // With three columns or fewer there is no room after the dots, so only dots remain.
  if (columns <= 3) return std::string(static_cast<size_t>(columns), '.');
  // Whole code points from the end, as many as fit after the "...".
  const std::vector<Glyph> glyphs = Glyphs(text);
  int width = 0;
  size_t start = text.size();
  // Walks backward and stops at the first code point that would overflow, even if narrower ones
  // before it would fit. Example: "abcdef" in 5 columns keeps 2 columns, giving "...ef".
  for (size_t k = glyphs.size(); k-- > 0;) {
    if (width + glyphs[k].width > columns - 3) break;
    width += glyphs[k].width;
    start = glyphs[k].offset;
  }
  return "..." + text.substr(start);
}

std::string FitRight(const std::string& text, int columns) {
  int width = 0;
  size_t end = 0;
  // Stops at the first glyph that would overflow, so columns of zero or less give an empty string.
  // A zero-width mark right after the last kept glyph is kept too, since it adds no width.
  for (const Glyph& g : Glyphs(text)) {
    if (width + g.width > columns) break;
    width += g.width;
    end = g.offset + g.length;
  }
  return text.substr(0, end);
}

std::vector<std::string> Wrap(const std::string& text, int columns) {
  std::vector<std::string> lines;
  std::string rest = text;
  // Clamping to 1 keeps the width positive, so each pass has room for a narrow glyph.
  columns = std::max(columns, 1);
  // Each pass takes the longest prefix that fits and backs up to its last space unless that space
  // is the first byte. It then emits the line and drops one leading space from the rest. Example:
  // "aa bb cc" in 5 columns gives "aa" and "bb cc".
  while (DisplayWidth(rest) > columns) {
    std::string head = FitRight(rest, columns);
    const size_t space = head.rfind(' ');
    if (space != std::string::npos && space > 0) head.resize(space);
    if (head.empty()) head = rest.substr(0, 1);  // a glyph wider than the line
    lines.push_back(head);
    rest.erase(0, head.size());
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  }
  lines.push_back(rest);
  return lines;
}

std::string FitMiddle(const std::string& text, int columns) {
  if (columns <= 0) return {};
  if (DisplayWidth(text) <= columns) return text;
  if (columns <= 3) return std::string(static_cast<size_t>(columns), '.');
  // The end carries the extension and the last differing letters, so it
  // gets the larger half of the room.
  const int room = columns - 3;
  // Halving room - 1 rounds the head down, so the tail gets the spare column. Example: 20 columns
  // leave room 17 and head 8, and the tail gets 9.
  const int head = (room - 1) / 2;
  const std::string start = FitRight(text, head);
  // FitLeft is given three extra columns for its own "...", which substr(3) then drops. Any column
  // the head could not use because of a wide glyph goes to the tail.
  return start + "..." + FitLeft(text, room - DisplayWidth(start) + 3).substr(3);
}

// On failure *i is left unchanged, but *out may already hold part of the text.
bool ReadQuoted(const std::string& text, size_t* i, std::string* out) {
  if (*i >= text.size() || text[*i] != '"') return false;
  out->clear();
  for (size_t k = *i + 1; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '"') {
      *i = k + 1;
      return true;
    }
    if (c != '\\') {
      *out += c;
      continue;
    }
    // A backslash as the last byte leaves the string unclosed.
    if (++k >= text.size()) return false;
    const char e = text[k];
    if (e == 'n') {
      *out += '\n';
    } else if (e == 'x' && k + 2 < text.size()) {
      const std::string hex = text.substr(k + 1, 2);
      // An escape whose two characters after \x are not hex digits fails the whole read rather
      // than being copied.
      if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
      *out += static_cast<char>(std::stoi(hex, nullptr, 16));
      k += 2;
    } else {
      *out += e;
    }
  }
  return false;
}

std::string ServiceMessage(const std::string& reply) {
  // Without an "error" member, or when its value is not a closed quoted string, the whole reply is
  // the message.
  std::string message = reply;
  const size_t member = reply.find("\"error\"");
  if (member != std::string::npos) {
    size_t i = reply.find('"', reply.find(':', member) + 1);
    std::string text;
    if (i != std::string::npos && reply.find(':', member) != std::string::npos) {
      // The JSON string's escapes are the log's own, except \u, kept as is.
      if (ReadQuoted(reply, &i, &text)) message = text;
    }
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // Trailing newlines and spaces are removed before this step, because Printable would turn a
  // newline into '?'.
  message = Printable(message);
  // Cutting to 197 columns and adding "..." keeps the message at 200 columns.
  if (DisplayWidth(message) > 200) message = FitRight(message, 197) + "...";
  return message;
}

}  // namespace chunkup::cli
