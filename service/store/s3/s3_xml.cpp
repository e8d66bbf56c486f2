#include "service/store/s3/s3_xml.h"

#include <cstdint>

namespace chunkup::service::store {

namespace {

// Caps the names kept from one page; the 10001st name fails the parse.
constexpr size_t kMaxNamesPerPage = 10000;  // we ask for 1000
constexpr size_t kMaxText = 2048;           // an object name is at most 1024 bytes

// Finds the element <name ...>inner</name> from `from` on; false when there is
// none or it is not closed. A self-closed <name/> has an empty inner text.
bool NextElement(std::string_view xml, std::string_view name, size_t from, std::string_view* inner, size_t* after) {
  const std::string open = "<" + std::string(name);
  // A match on "<Key" can also be "<KeyCount", so the character after the name is checked before
  // the element is accepted.
  for (size_t at = xml.find(open, from); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const size_t end = at + open.size();
    // A name ending the text cannot be followed by a tag end.
    if (end >= xml.size()) return false;
    const char next = xml[end];
    if (next != '>' && next != '/' && next != ' ' && next != '\t' && next != '\r' && next != '\n') continue;
    const size_t tagEnd = xml.find('>', end);
    if (tagEnd == std::string_view::npos) return false;
    // A '/' right before '>' marks a self-closed element, and the search goes on after it.
    if (xml[tagEnd - 1] == '/') {
      *inner = std::string_view();
      *after = tagEnd + 1;
      return true;
    }
    const std::string close = "</" + std::string(name) + ">";
    // The close tag is searched from the end of the open tag, so the inner text runs to the first
    // matching close.
    const size_t closeAt = xml.find(close, tagEnd + 1);
    if (closeAt == std::string_view::npos) return false;
    *inner = xml.substr(tagEnd + 1, closeAt - tagEnd - 1);
    *after = closeAt + close.size();
    return true;
  }
  return false;
}

// Encodes a code point as UTF-8, for example 0xE9 as the bytes 0xC3 0xA9, and 0x1F600 as four
// bytes starting with 0xF0.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += char(cp);
  } else if (cp < 0x800) {
    *out += char(0xC0 | (cp >> 6));
    *out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += char(0xE0 | (cp >> 12));
    *out += char(0x80 | ((cp >> 6) & 0x3F));
    *out += char(0x80 | (cp & 0x3F));
  } else {
    *out += char(0xF0 | (cp >> 18));
    *out += char(0x80 | ((cp >> 12) & 0x3F));
    *out += char(0x80 | ((cp >> 6) & 0x3F));
    *out += char(0x80 | (cp & 0x3F));
  }
}

// Text content with the five named entities and character references
// decoded; false for markup inside it, an unknown entity or a bad reference.
bool DecodeText(std::string_view text, std::string* out) {
  out->clear();
  // Raw text longer than 6 × kMaxText = 12288 bytes is refused before decoding.
  if (text.size() > kMaxText * 6) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') return false;
    if (c != '&') {
      *out += c;
      continue;
    }
    const size_t semi = text.find(';', i);
    // An entity must close within 10 characters, which fits the longest accepted form
    // "&#x10FFFF;".
    if (semi == std::string_view::npos || semi - i > 10) return false;
    const std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") *out += '&';
    else if (entity == "lt") *out += '<';
    else if (entity == "gt") *out += '>';
    else if (entity == "quot") *out += '"';
    else if (entity == "apos") *out += '\'';
    else if (entity.size() >= 2 && entity[0] == '#') {
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      // At most six digits, so cp stays below 16^6 and cannot overflow.
      if (digits.empty() || digits.size() > 6) return false;
      uint32_t cp = 0;
      for (char d : digits) {
        int v;
        if (d >= '0' && d <= '9') v = d - '0';
        else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        else return false;
        cp = cp * (hex ? 16 : 10) + uint32_t(v);
      }
      // NUL, values beyond Unicode and surrogate halves are refused.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      AppendUtf8(cp, out);
    } else {
      return false;
    }
    // The loop's ++i then steps past the ';'.
    i = semi;
  }
  // The limit applies to the decoded text, after entities are expanded.
  return out->size() <= kMaxText;
}

}  // namespace

// Entries are read in order with NextElement, each <Key> searched only inside its own <Contents>.
// A last "<Contents>" is then checked to see whether it closes, and IsTruncated and
// NextContinuationToken are read from anywhere in the result.
bool ParseListPage(std::string_view xml, ListPage* page, std::string* error) {
  *page = ListPage();
  std::string_view result;
  size_t after = 0;
  if (!NextElement(xml, "ListBucketResult", 0, &result, &after)) {
    *error = "the list answer holds no ListBucketResult";
    return false;
  }
  for (size_t at = 0;;) {
    std::string_view contents, key;
    size_t next = 0, ignored = 0;
    // at advances past each Contents element, so the loop ends at the first one that is missing or
    // not closed.
    if (!NextElement(result, "Contents", at, &contents, &next)) break;
    std::string name;
    if (!NextElement(contents, "Key", 0, &key, &ignored) || !DecodeText(key, &name)) {
      *error = "the list answer holds an entry without a readable name";
      return false;
    }
    // Checked before the push, so a page holds at most kMaxNamesPerPage names.
    if (page->names.size() == kMaxNamesPerPage) {
      *error = "the list answer holds more than " + std::to_string(kMaxNamesPerPage) + " names";
      return false;
    }
    page->names.push_back(std::move(name));
    at = next;
  }
  // Contents left open (a "<Contents>" with no end) are not read as "no more".
  std::string_view rest;
  size_t restAfter = 0;
  // Only the exact "<Contents>" is looked for, so an open tag with attributes is not caught here.
  const size_t lastOpen = result.rfind("<Contents>");
  if (lastOpen != std::string_view::npos && !NextElement(result, "Contents", lastOpen, &rest, &restAfter)) {
    *error = "the list answer leaves an entry open";
    return false;
  }
  std::string_view truncated, token;
  std::string text;
  // A missing IsTruncated leaves the page not truncated.
  if (NextElement(result, "IsTruncated", 0, &truncated, &after)) {
    if (!DecodeText(truncated, &text) || (text != "true" && text != "false")) {
      *error = "the list answer's IsTruncated is neither true nor false";
      return false;
    }
    page->truncated = text == "true";
  }
  if (page->truncated) {
    // A truncated page must carry a token that is non-empty after decoding.
    if (!NextElement(result, "NextContinuationToken", 0, &token, &after) || !DecodeText(token, &page->nextToken) ||
        page->nextToken.empty()) {
      *error = "the list answer is cut short but names no token to go on from";
      return false;
    }
  }
  return true;
}

std::string S3ErrorCode(std::string_view xml) {
  std::string_view error, code;
  size_t after = 0;
  std::string text;
  // Any step that fails, whether a missing Error, a missing Code or bad entities, gives "".
  if (!NextElement(xml, "Error", 0, &error, &after) || !NextElement(error, "Code", 0, &code, &after) ||
      !DecodeText(code, &text))
    return "";
  return text;
}

}  // namespace chunkup::service::store
