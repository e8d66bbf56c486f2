// The prepare and commit document, read in one pass without building a JSON
// tree: a document of 8 MiB may list ~270,000 keys, or as many empty objects,
// and a tree of them took hundreds of megabytes. The reader keeps only the
// members it knows; everything else is checked for well-formed JSON (nesting
// at most kMaxDepth deep) and dropped.
#include "service/core/file_document.h"

#include <cstring>

#include "service/text/chunk_key.h"
#include "service/text/names.h"
#include "service/text/numbers.h"

namespace chunkup::service {

namespace {

// Skip fails once a value nests deeper than this, so a deeply nested body ends in an error instead
// of deep recursion.
constexpr int kMaxDepth = 64;
// Members the document's object may have; it needs six.
constexpr int kMaxMembers = 64;

// A cursor over the body: m_at only moves forward, each method consumes what it accepts, and a
// false return ends the check with an error, so the cursor is never rewound.
class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  void SkipSpace() {
    while (m_at < m_text.size() && std::strchr(" \t\r\n", m_text[m_at]) && m_text[m_at]) ++m_at;
  }
  bool At(char c) {
    SkipSpace();
    return m_at < m_text.size() && m_text[m_at] == c;
  }
  bool Take(char c) {
    if (!At(c)) return false;
    ++m_at;
    return true;
  }
  bool AtEnd() {
    SkipSpace();
    return m_at == m_text.size();
  }

  // A string's decoded bytes into out (when out is given).
  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (m_at < m_text.size()) {
      const unsigned char c = static_cast<unsigned char>(m_text[m_at++]);
      if (c == '"') return true;
      // Bytes from 0x80 up pass through as they are, unchecked here; only unescaped control
      // characters below 0x20 are refused.
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) *out += char(c);
        continue;
      }
      if (m_at >= m_text.size()) return false;
      const char e = m_text[m_at++];
      // The test on e guards against strchr matching the terminator; the escape letter's position
      // picks the byte at the same position in kDecoded, so 'n', at position 5, gives '\n'.
      const char* simple = std::strchr("\"\\/bfnrt", e);
      if (simple && e) {
        static const char kDecoded[] = "\"\\/\b\f\n\r\t";
        if (out) *out += kDecoded[simple - "\"\\/bfnrt"];
        continue;
      }
      if (e != 'u') return false;
      uint32_t code = 0;
      if (!Hex4(code)) return false;
      if (code >= 0xDC00 && code <= 0xDFFF) return false;
      if (code >= 0xD800 && code <= 0xDBFF) {
        uint32_t low = 0;
        if (m_at + 2 > m_text.size() || m_text[m_at] != '\\' || m_text[m_at + 1] != 'u') return false;
        m_at += 2;
        if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) AppendUtf8(code, *out);
    }
    return false;
  }

  // A number's text, checked against JSON's grammar.
  bool Number(std::string_view* text) {
    // Only the grammar is checked, and a leading zero ends the integer part, so "01" reads as "0"
    // and the caller's next step then fails on the "1".
    SkipSpace();
    const size_t start = m_at;
    if (m_at < m_text.size() && m_text[m_at] == '-') ++m_at;
    if (m_at < m_text.size() && m_text[m_at] == '0') {
      ++m_at;
    } else if (!Digits()) {
      return false;
    }
    if (m_at < m_text.size() && m_text[m_at] == '.') {
      ++m_at;
      if (!Digits()) return false;
    }
    if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
      ++m_at;
      if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-')) ++m_at;
      if (!Digits()) return false;
    }
    // The text is a view into the body and stays valid only as long as the body does.
    if (text) *text = m_text.substr(start, m_at - start);
    return true;
  }

  // Any value, dropped.
  bool Skip(int depth) {
    // depth counts the containers entered: the document's own object is 0, its members' values 1,
    // items of the "keys" array 2.
    if (depth > kMaxDepth) return false;
    SkipSpace();
    if (m_at >= m_text.size()) return false;
    const char c = m_text[m_at];
    if (c == '"') return String(nullptr);
    if (c == '{') {
      ++m_at;
      if (Take('}')) return true;
      do {
        if (!String(nullptr) || !Take(':') || !Skip(depth + 1)) return false;
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++m_at;
      if (Take(']')) return true;
      do {
        if (!Skip(depth + 1)) return false;
      } while (Take(','));
      return Take(']');
    }
    for (const char* word : {"true", "false", "null"}) {
      if (m_text.compare(m_at, std::strlen(word), word) == 0) {
        m_at += std::strlen(word);
        return true;
      }
    }
    // Anything that is not a string, container or literal must be a number, or the value is
    // refused.
    return Number(nullptr);
  }

 private:
  bool Digits() {
    const size_t start = m_at;
    while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
    return m_at > start;
  }
  // Reads exactly four hex digits of either case, shifting each into code, which callers start at
  // 0.
  bool Hex4(uint32_t& code) {
    if (m_at + 4 > m_text.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char h = m_text[m_at++];
      const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (v < 0) return false;
      code = code * 16 + uint32_t(v);
    }
    return true;
  }
  // Writes code as one to four UTF-8 bytes chosen by its range; 0xE9 becomes 0xC3 0xA9, that is
  // 0xC0 | 3 and 0x80 | 0x29.
  static void AppendUtf8(uint32_t code, std::string& out) {
    if (code < 0x80) {
      out += char(code);
    } else if (code < 0x800) {
      out += char(0xC0 | (code >> 6));
      out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += char(0xE0 | (code >> 12));
      out += char(0x80 | ((code >> 6) & 0x3F));
      out += char(0x80 | (code & 0x3F));
    } else {
      out += char(0xF0 | (code >> 18));
      out += char(0x80 | ((code >> 12) & 0x3F));
      out += char(0x80 | ((code >> 6) & 0x3F));
      out += char(0x80 | (code & 0x3F));
    }
  }

  std::string_view m_text;
  size_t m_at = 0;
};

// A member the document knows, as read: absent, a string, or something else.
struct Text {
  // isString stays false for a value of another kind; that value is checked and skipped, and the
  // later check of the member then refuses it.
  bool present = false, isString = false;
  std::string value;
};

}  // namespace

// One pass reads the members in any order into locals and doc; the checks after it run in a fixed
// order and return the first problem, so doc may be partly filled even when a problem is returned.
std::optional<std::string> CheckFileDocument(const std::string& body, bool commit, FileDocument& doc) {
  Reader in(body);
  Text path, fileSize, editTime, mimeType;
  std::string_view chunkSize;  // the number's text; empty when absent or not a number
  bool haveKeys = false;       // "keys" is an array
  int64_t keyCount = 0;
  int64_t firstBadKey = -1;
  std::vector<std::string> seen;
  // A body that is not an object is told apart: "[1]" is valid JSON but no object, while "[1" is
  // not JSON at all.
  if (!in.At('{')) return in.Skip(0) && in.AtEnd() ? "body must be a JSON object" : "body is not valid JSON";
  in.Take('{');
  if (!in.Take('}')) {
    do {
      std::string name;
      if (!in.String(&name) || !in.Take(':')) return "body is not valid JSON";
      // Duplicate member names are refused as invalid JSON; the linear scan stays cheap because
      // kMaxMembers caps seen.
      for (const auto& earlier : seen)
        if (earlier == name) return "body is not valid JSON";
      if (seen.size() >= size_t(kMaxMembers)) return "body has more than " + std::to_string(kMaxMembers) + " members";
      seen.push_back(name);
      Text* text = name == "path" ? &path : name == "fileSize" ? &fileSize : name == "editTime" ? &editTime
                   : name == "mimeType" ? &mimeType : nullptr;
      if (text) {
        text->present = true;
        text->isString = in.At('"');
        if (!(text->isString ? in.String(&text->value) : in.Skip(1))) return "body is not valid JSON";
      } else if (name == "chunkSize") {
        chunkSize = {};
        // chunkSize is read as a number only when the value cannot start another kind; any other
        // value is checked, dropped, and leaves chunkSize empty so the later check refuses it.
        const bool number = !in.At('"') && !in.At('{') && !in.At('[') && !in.At('t') && !in.At('f') && !in.At('n');
        if (!(number ? in.Number(&chunkSize) : in.Skip(1))) return "body is not valid JSON";
      } else if (name == "keys" && in.At('[')) {
        haveKeys = true;
        doc.keys.clear();
        keyCount = 0;
        firstBadKey = -1;
        in.Take('[');
        if (!in.Take(']')) {
          do {
            // Every item counts toward keyCount, but only keys before the first bad one are kept;
            // the first bad index, whether an invalid string or a non-string, is the one the error
            // names.
            if (in.At('"')) {
              std::string key;
              if (!in.String(&key)) return "body is not valid JSON";
              if (firstBadKey < 0 && !IsValidKey(key)) firstBadKey = keyCount;
              if (firstBadKey < 0) doc.keys.push_back(std::move(key));
            } else {
              // Depth 2, since each item sits inside both the object and the array.
              if (!in.Skip(2)) return "body is not valid JSON";
              if (firstBadKey < 0) firstBadKey = keyCount;
            }
            ++keyCount;
          } while (in.Take(','));
          if (!in.Take(']')) return "body is not valid JSON";
        }
      } else {
        // A "keys" member that is not an array is still checked for well-formed JSON, and leaves
        // haveKeys false.
        if (name == "keys") haveKeys = false;
        if (!in.Skip(1)) return "body is not valid JSON";
      }
    } while (in.Take(','));
    if (!in.Take('}')) return "body is not valid JSON";
  }
  // Only whitespace may follow the object.
  if (!in.AtEnd()) return "body is not valid JSON";

  if (!path.isString) return "\"path\" must be a string";
  doc.path = path.value;
  if (doc.path.empty() || doc.path.size() > 4096) return "\"path\" must hold 1 to 4096 bytes";
  if (doc.path.find('\0') != std::string::npos) return "\"path\" must not contain NUL";
  // Stored paths go into every listing and page; strict readers refuse bad UTF-8.
  if (!IsValidUtf8(doc.path)) return "\"path\" must be UTF-8";
  // The integer itself: not 4194304.0 nor 4.194304e6.
  if (chunkSize != std::to_string(kChunkSize)) return "\"chunkSize\" must be the number 4194304";
  if (!fileSize.isString) return "\"fileSize\" must be a string of decimal digits";
  auto size = ParseUnsignedDecimal(fileSize.value);
  if (!size) return "\"fileSize\" must be a string of decimal digits";
  doc.fileSize = *size;
  if (!haveKeys) return "\"keys\" must be an array of strings";
  // keyCount includes bad items, so a wrong count is reported before any bad key.
  if (keyCount != ChunkCountFor(doc.fileSize))
    return "\"keys\" holds " + std::to_string(keyCount) + " keys; a file of that size has " +
           std::to_string(ChunkCountFor(doc.fileSize)) + " chunks";
  if (firstBadKey >= 0)
    return "\"keys\"[" + std::to_string(firstBadKey) + "] is not a 28-character base64url SHA-1 key";
  // "editTime" and "mimeType" are checked only for a commit; a prepare drops them even when they
  // are not strings or do not parse.
  if (commit) {
    if (!editTime.isString || !ParseSignedDecimal(editTime.value)) return "\"editTime\" must be a string of decimal digits";
    doc.editTime = editTime.value;
    if (!mimeType.isString || mimeType.value.size() > 255) return "\"mimeType\" must be a short string";
    doc.mimeType = mimeType.value;
  }
  return std::nullopt;
}

}  // namespace chunkup::service
