/*
 * Formats and parses text for a command-line upload tool: it converts and filters UTF-8, measures
 * terminal columns, renders progress lines, parses service URLs and request-log lines, and turns
 * failure facts into one-line reasons. DecodeUtf8 underlies the conversion, JSON quoting,
 * Printable and Glyphs, and Glyphs feeds DisplayWidth, the padding helpers and FitLeft/FitRight.
 * ChooseLayout picks a LineLayout from the terminal width and the longest name, and ProgressLine
 * renders it, shedding fields until the line fits. ParseLogLine yields LogLine values that KindOf
 * classifies and TaskActivity::Add accumulates. FailureReason prefers the last failed logged
 * request and otherwise falls back to the upload state and a reachability probe.
 */
#include "tools/cli_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "base/rate_text.h"
#include "chunkup.h"

namespace chunkup::cli {
namespace {

// Decodes one well-formed UTF-8 sequence at text[i]; returns its length, or 0
// when the bytes there are not well-formed.
size_t DecodeUtf8(const std::string& text, size_t i, char32_t* code) {
  // Casting to unsigned char keeps the comparisons against 0x80 and the masks correct whether
  // plain char is signed or not.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *code = b0;
    return 1;
  }
  size_t length;
  char32_t value;
  char32_t minimum;
  // The lead byte's pattern gives the sequence length, its payload bits and the smallest value
  // that length may encode; a continuation byte (10xxxxxx) or a byte of 0xF8 and up falls to the
  // last branch and yields 0.
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is rejected before any byte past the end is read.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values beyond U+10FFFF and surrogate halves; for example C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9, at least 0x80, so it is accepted with length 2, while C0 80 gives
  // 0, below 0x80, so it is rejected.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

}  // namespace

// Returns false on any ill-formed sequence or on a NUL code point; out is cleared first, so after
// a false it holds only the part converted so far.
bool Utf8ToUtf16(const std::string& text, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < text.size();) {
    char32_t code;
    const size_t length = DecodeUtf8(text, i, &code);
    if (length == 0 || code == 0) return false;
    // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, whose
    // top ten bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return true;
}

// A path starting with '/' is returned unchanged; otherwise leading "./" prefixes, and any slashes
// after each, are removed and the rest is joined to cwd with exactly one slash. For example,
// ".//a" with cwd "/home" gives "/home/a". Because the loop needs more than two characters, a bare
// "./" is kept, and ".." parts are not resolved.
std::string AbsolutePath(const std::string& arg, const std::string& cwd) {
  if (!arg.empty() && arg[0] == '/') return arg;
  std::string rest = arg;
  while (rest.size() > 2 && rest.compare(0, 2, "./") == 0) {
    rest.erase(0, 2);
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  }
  std::string base = cwd;
  if (base.empty() || base.back() != '/') base += '/';
  return base + rest;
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
      // One replacement per bad byte, then the scan resumes at the next byte, so a broken sequence
      // of three bytes yields three replacements.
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

// Replaces C0 controls, DEL and C1 controls with '?', and each byte that starts no well-formed
// sequence with its own '?', copying everything else byte for byte; an escape byte 0x1B therefore
// reaches the terminal as '?'.
std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t code;
    const size_t length = DecodeUtf8(text, i, &code);
    if (length == 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      out += '?';
      // A length of 0 still advances by one byte, so the loop always moves forward.
      i += length == 0 ? 1 : length;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// Any code outside the listed states gives "unknown" rather than an empty or null name.
const char* StateName(int32_t state) {
  switch (state) {
    case UPLOAD_STATE_NONE: return "none";
    case UPLOAD_STATE_OK: return "ok";
    case UPLOAD_STATE_TIMEOUT: return "timeout";
    case UPLOAD_STATE_TRANSFER_FAILED: return "transfer-failed";
    case UPLOAD_STATE_REFUSED: return "refused";
    case UPLOAD_STATE_FAILED: return "failed";
    default: return "unknown";
  }
}

// The width is forced to at least 1 and the percentage clamped to 0..100; filled cells round down,
// so 37% of 20 cells gives 740 / 100 = 7 '#' and 13 '.', and the bar is always width + 2
// characters long.
std::string ProgressBar(int32_t percent, int width) {
  width = std::max(width, 1);
  const int clamped = std::clamp(percent, 0, 100);
  const int filled = clamped * width / 100;
  std::string bar;
  bar.reserve(static_cast<size_t>(width) + 2);
  bar += '[';
  bar.append(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  bar += ']';
  return bar;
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
  // The zero-width table is tried first; a code point in neither table counts as one column.
  for (const Range& r : kZeroWidth)
    if (code >= r.first && code <= r.last) return 0;
  for (const Range& r : kWide)
    if (code >= r.first && code <= r.last) return 2;
  return 1;
}

// Splits `text` into code points with their byte offsets and widths; an
// ill-formed byte counts as one column of its own.
struct Glyph {
  // Byte offset and length let callers cut the text only between whole code points.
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
      // An ill-formed byte becomes a glyph of one byte and one column, so every byte of the text
      // belongs to exactly one glyph and offsets stay contiguous.
      glyphs.push_back({i, 1, 1});
      ++i;
    } else {
      glyphs.push_back({i, length, CodePointWidth(code)});
      i += length;
    }
  }
  return glyphs;
}

// Pads by display columns, not bytes, and never cuts: a text already at or past the width comes
// back unchanged; for example, two wide CJK characters (four columns, six bytes) padded to 6 get
// two spaces.
std::string PadRight(std::string text, int width) {
  const int have = DisplayWidth(text);
  if (have < width) text.append(static_cast<size_t>(width - have), ' ');
  return text;
}

// Same rule as PadRight, with the spaces put in front so numbers line up on the right.
std::string PadLeft(const std::string& text, int width) {
  const int have = DisplayWidth(text);
  return have < width ? std::string(static_cast<size_t>(width - have), ' ') + text : text;
}

// Widths of the fields of a progress line.
constexpr int kPercentWidth = 4;   // "100%"
// Each width is the length of the widest text of its field shown beside it; padding every line to
// it keeps the columns aligned from one line to the next.
constexpr int kBytesWidth = 21;    // "1023.9 MiB/1023.9 GiB"
constexpr int kRateWidth = 12;     // "1023.9 MiB/s"
constexpr int kEtaWidth = 11;      // "ETA 1:02:03"
// Room kept for the state at the line's end: all of "transfer-failed" on a
// wide line, "uploading" and "cancelling" on a narrow one; what does not fit
// is cut at the line's end (the summary after the run says it in full).
constexpr int kWideLabelReserve = 15;
constexpr int kNarrowLabelReserve = 10;
// ChooseLayout accepts a layout only if it leaves at least the smaller of this and the longest
// name's width for the name.
constexpr int kMinNameWidth = 8;

}  // namespace

// Ill-formed bytes count one column each; an empty text is 0 wide.
int DisplayWidth(const std::string& text) {
  int width = 0;
  for (const Glyph& g : Glyphs(text)) width += g.width;
  return width;
}

// Keeps the end of the text behind "..."; with three columns or fewer only dots fit. For
// "abcdefghij" in 6 columns, 3 columns remain after the dots and the scan from the end takes j, i
// and h, giving "...hij"; a wide glyph that would overflow stops the scan, so the result can be a
// column short.
std::string FitLeft(const std::string& text, int columns) {
  if (columns <= 0) return {};
  if (DisplayWidth(text) <= columns) return text;
  if (columns <= 3) return std::string(static_cast<size_t>(columns), '.');
  // Whole code points from the end, as many as fit after the "...".
  const std::vector<Glyph> glyphs = Glyphs(text);
  int width = 0;
  size_t start = text.size();
  for (size_t k = glyphs.size(); k-- > 0;) {
    if (width + glyphs[k].width > columns - 3) break;
    width += glyphs[k].width;
    start = glyphs[k].offset;
  }
  return "..." + text.substr(start);
}

// Keeps the head of the text, cutting only between code points; the scan stops at the first glyph
// that does not fit, so a wide glyph at the boundary leaves one column unused.
std::string FitRight(const std::string& text, int columns) {
  int width = 0;
  size_t end = 0;
  for (const Glyph& g : Glyphs(text)) {
    if (width + g.width > columns) break;
    width += g.width;
    end = g.offset + g.length;
  }
  return text.substr(0, end);
}

// Below 1024 the exact count is shown in bytes; otherwise the value is divided by 1024 until it is
// below 1024 or the unit is EiB, and printed with one decimal, so 1536 gives "1.5 KiB".
std::string HumanBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // 1023.96 would print as "1024.0": show it as the next unit instead.
  if (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string HumanRate(int32_t kibPerSecond) {
  if (kibPerSecond <= 0) return "0 B/s";
  return HumanBytes(static_cast<uint64_t>(kibPerSecond) * 1024) + "/s";
}

std::string Eta(uint64_t remainingBytes, int32_t kibPerSecond) {
  if (kibPerSecond <= 0) return "--:--";
  const uint64_t perSecond = static_cast<uint64_t>(kibPerSecond) * 1024;
  // Seconds round up: 5000 bytes at 1 KiB/s is 4 s with 904 bytes left over, so 5 s, printed
  // "0:05"; an hour or more prints H:MM:SS, and more than 99 hours prints ">99h".
  const uint64_t seconds = remainingBytes / perSecond + (remainingBytes % perSecond != 0);
  if (seconds > 99 * 3600) return ">99h";
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  }
  return text;
}

// Tries the candidates richest first and takes the first whose fixed width plus the minimum name
// width fits; the last candidate is taken whatever the width, and the name gets what is left, up
// to the longest name and never below 0.
LineLayout ChooseLayout(int columns, int longestName) {
  struct Candidate {
    int barCells;
    bool bytes, rate, eta;
    int gap;  // spaces between fields
    int labelReserve;
  };
  // Richest first. Narrow layouts close the gaps up to keep a bar at 40 columns.
  static constexpr Candidate kCandidates[] = {
      {20, true, true, true, 2, kWideLabelReserve},    {10, true, true, true, 2, kWideLabelReserve},
      {10, false, true, true, 2, kWideLabelReserve},   {10, false, true, true, 1, kNarrowLabelReserve},
      {0, false, true, true, 1, kNarrowLabelReserve},  {10, false, false, false, 1, kNarrowLabelReserve},
      {0, false, false, false, 1, kNarrowLabelReserve},
  };
  // Lines are kept one column short of the terminal width; ProgressLine measures against the same
  // limit.
  const int usable = columns - 1;
  const int minName = std::min(longestName, kMinNameWidth);
  for (const Candidate& c : kCandidates) {
    // With 80 columns (79 usable), the first candidate needs 23 + 24 + 23 + 14 + 13 = 97 and the
    // second 87, both too wide; the third needs 64, and 64 + 8 fits, so the name gets
    // min(longestName, 15).
    int fixed = c.gap + kPercentWidth + c.gap + c.labelReserve;
    if (c.barCells > 0) fixed += c.gap + c.barCells + 2;
    if (c.bytes) fixed += c.gap + kBytesWidth;
    if (c.rate) fixed += c.gap + kRateWidth;
    if (c.eta) fixed += c.gap + kEtaWidth;
    const bool last = &c == &kCandidates[std::size(kCandidates) - 1];
    if (fixed + minName > usable && !last) continue;
    LineLayout layout;
    layout.nameWidth = std::max(0, std::min(longestName, usable - fixed));
    layout.barCells = c.barCells;
    layout.bytes = c.bytes;
    layout.rate = c.rate;
    layout.eta = c.eta;
    layout.gap = c.gap;
    return layout;
  }
  return {};
}

// Each pass through the loop either returns or removes something (the text fields, then the bar,
// then name columns), and once nothing is left to remove the line is cut by FitRight, so the loop
// always ends.
std::string ProgressLine(const ProgressFields& f, const LineLayout& given, int columns) {
  // The state is the one thing never cut: when it is longer than the room
  // the layout kept for it, the bar goes first, then columns of the name.
  LineLayout layout = given;
  const int usable = columns - 1;
  for (;;) {
    // Uses at least one space even when the layout's gap is 0.
    const std::string gap(static_cast<size_t>(std::max(layout.gap, 1)), ' ');
    std::string line;
    if (layout.nameWidth > 0) line += PadRight(FitLeft(f.name, layout.nameWidth), layout.nameWidth) + gap;
    if (layout.barCells > 0) line += ProgressBar(f.percent, layout.barCells) + gap;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", std::clamp(f.percent, 0, 100));
    line += percent;
    // The library reports a percentage, so the bytes done are that share of
    // the size.
    const uint64_t percentDone = static_cast<uint64_t>(std::clamp(f.percent, 0, 100));
    // Splitting the size into hundreds and a remainder keeps the product within 64 bits for any
    // size: 1005 bytes at 50% gives 10 * 50 + 5 * 50 / 100 = 502, and done never exceeds the size,
    // so the remaining bytes below cannot wrap.
    const uint64_t done = f.fileSize / 100 * percentDone + f.fileSize % 100 * percentDone / 100;
    if (layout.bytes) line += gap + PadLeft(HumanBytes(done) + "/" + HumanBytes(f.fileSize), kBytesWidth);
    // A rate and an ETA only while bytes move; the library reports 0 once done.
    if (layout.rate) line += gap + PadLeft(f.running ? HumanRate(f.kibPerSecond) : "", kRateWidth);
    if (layout.eta) {
      line += gap + PadRight(f.running ? "ETA " + Eta(f.fileSize - done, f.kibPerSecond) : "", kEtaWidth);
    }
    line += gap + f.label;
    const int over = DisplayWidth(line) - usable;
    if (over <= 0) return line;
    if (layout.eta || layout.rate || layout.bytes) {
      layout.eta = layout.rate = layout.bytes = false;
      layout.gap = 1;
    } else if (layout.barCells > 0) {
      layout.barCells = 0;
    } else if (layout.nameWidth > 0) {
      // The name shrinks by exactly the overflow; a name left with fewer than four columns is
      // dropped entirely.
      layout.nameWidth = std::max(0, layout.nameWidth - over);
      if (layout.nameWidth < 4) layout.nameWidth = 0;  // "..." and a letter say nothing
    } else {
      return FitRight(line, usable);  // a terminal narrower than percent and state
    }
  }
}

// A host containing a colon is taken as an IPv6 literal and bracketed, so "::1" with port "8080"
// gives "[::1]:8080".
std::string ServiceAddress::HostPort() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// The scheme defaults to http, and only http or https is accepted, in any case; user info before
// '@' is dropped, a bracketed host may hold colons, and a missing port becomes 443 or 80. out is
// written only on success.
bool ParseServiceAddress(const std::string& url, ServiceAddress* out) {
  ServiceAddress address;
  address.scheme = "http";
  std::string rest = url;
  const size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string::npos) {
    address.scheme = url.substr(0, schemeEnd);
    for (char& c : address.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (address.scheme != "http" && address.scheme != "https") return false;
    rest = url.substr(schemeEnd + 3);
  }
  // The authority ends at the first '/', '?' or '#', or at the end of the text.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    address.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      portText = after.substr(1);
    }
  } else {
    // Without brackets, the last colon splits host from port; with no colon, the whole authority
    // is the host.
    const size_t colon = authority.rfind(':');
    address.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (address.host.empty()) return false;
  for (unsigned char c : address.host)
    if (c <= ' ' || c == 0x7F) return false;
  if (portText.empty()) {
    address.port = address.scheme == "https" ? "443" : "80";
  } else {
    // At most five digits keeps stoi within int range; the port is stored as reprinted, so "0080"
    // becomes "80".
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
    const int port = std::stoi(portText);
    if (port < 1 || port > 65535) return false;
    address.port = std::to_string(port);
  }
  *out = address;
  return true;
}

namespace {

// Reads a quoted field value at text[*i] (just after the '='), undoing the
// log's escapes; advances *i past the closing quote.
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
    if (++k >= text.size()) return false;
    const char e = text[k];
    if (e == 'n') {
      *out += '\n';
    } else if (e == 'x' && k + 2 < text.size()) {
      const std::string hex = text.substr(k + 1, 2);
      if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
      *out += static_cast<char>(std::stoi(hex, nullptr, 16));
      k += 2;
    } else {
      *out += e;
    }
  }
  return false;
}

bool ReadNumber(const std::string& text, uint64_t* out) {
  // Digits only and at most 19 of them, so the value always fits in 64 bits and stoull cannot
  // throw; an empty text is rejected.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoull(text);
  return true;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// "the prepare request", "chunk PUT (attempt 3)", ...
std::string RequestName(const LogLine& line) {
  switch (KindOf(line)) {
    case RequestKind::kPrepare: return "the prepare request";
    case RequestKind::kCommit: return "the commit";
    case RequestKind::kChunk: return "a chunk PUT (attempt " + std::to_string(line.attempt) + " of 6)";
    case RequestKind::kReport: return "a report";
    case RequestKind::kOther: break;
  }
  // Other requests are named by method and URL, with control characters in the URL turned to '?'.
  return line.method + " " + Printable(line.url);
}

}  // namespace

// The first five space-separated tokens are time, task, attempt, method and URL; the time is not
// checked. Key=value fields follow, and a line is accepted only with a status or an error field.
// out is written only on success.
bool ParseLogLine(const std::string& text, LogLine* out) {
  LogLine line;
  // time task=N attempt=N METHOD URL, then key=value fields.
  std::vector<std::string> head;
  size_t i = 0;
  while (head.size() < 5) {
    const size_t space = text.find(' ', i);
    if (space == std::string::npos) return false;
    head.push_back(text.substr(i, space - i));
    i = space + 1;
  }
  uint64_t number = 0;
  // rfind with position 0 only matches at the start, so this is a prefix test.
  if (head[1].rfind("task=", 0) != 0 || !ReadNumber(head[1].substr(5), &number) || number > UINT32_MAX) return false;
  line.task = static_cast<uint32_t>(number);
  if (head[2].rfind("attempt=", 0) != 0 || !ReadNumber(head[2].substr(8), &number) || number > 1000) return false;
  line.attempt = static_cast<int>(number);
  line.method = head[3];
  line.url = head[4];
  bool haveOutcome = false;
  while (i < text.size()) {
    const size_t equals = text.find('=', i);
    if (equals == std::string::npos) return false;
    const std::string key = text.substr(i, equals - i);
    i = equals + 1;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      if (!ReadQuoted(text, &i, &value)) return false;
    } else {
      // An unquoted value runs to the next space or to the end of the text.
      const size_t end = std::min(text.find(' ', i), text.size());
      value = text.substr(i, end - i);
      i = end;
    }
    if (i < text.size() && text[i] == ' ') ++i;
    if (key == "status") {
      if (!ReadNumber(value, &number) || number > 999) return false;
      line.status = static_cast<int>(number);
      haveOutcome = true;
    } else if (key == "error") {
      line.error = value;
      haveOutcome = true;
    } else if (key == "sent") {
      if (!ReadNumber(value, &line.sent)) return false;
    } else if (key == "received") {
      if (!ReadNumber(value, &line.received)) return false;
    } else if (key == "ms") {
      if (!ReadNumber(value, &line.ms)) return false;
    } else if (key == "reply") {
      line.reply = value;
    }  // fields added later are skipped
  }
  if (!haveOutcome) return false;
  *out = line;
  return true;
}

// Any PUT counts as a chunk whatever its URL; other requests are matched by URL in the order
// shown.
RequestKind KindOf(const LogLine& line) {
  if (line.method == "PUT") return RequestKind::kChunk;
  if (EndsWith(line.url, "/anonymous/prepare_put")) return RequestKind::kPrepare;
  if (EndsWith(line.url, "/anonymous/commit_put")) return RequestKind::kCommit;
  if (Contains(line.url, "/g/receive/")) return RequestKind::kReport;
  return RequestKind::kOther;
}

void TaskActivity::Add(const LogLine& line) {
  const RequestKind kind = KindOf(line);
  // A 409 to the prepare request counts as an answer, as a 200 does for every kind.
  const bool answered = line.status == 200 || (kind == RequestKind::kPrepare && line.status == 409);
  if (kind == RequestKind::kReport) {
    // Report requests only record the first receive URL and whether any report got a 200; they
    // never count as upload failures.
    if (receiveUrl.empty()) receiveUrl = line.url;
    if (line.status == 200) reportAccepted = true;
    return;
  }
  // Each unanswered request replaces the one before, so this holds the latest failure.
  if (!answered) lastUploadFailure = line;
  switch (kind) {
    case RequestKind::kPrepare:
      prepareStatus = line.status;
      prepareFailed = !answered;
      break;
    case RequestKind::kChunk:
      if (answered) {
        ++chunksSent;
        chunkBytesSent += line.sent;
      }
      break;
    case RequestKind::kCommit:
      commitSeen = true;
      break;
    default:
      break;
  }
}

std::string TaskActivity::PageUrl() const {
  const size_t at = receiveUrl.rfind("/g/receive/");
  if (at == std::string::npos) return {};
  return receiveUrl.substr(0, at) + "/g/upload/" + receiveUrl.substr(at + 11);
}

// When the reply has an "error" member, the quoted string after its colon is decoded with
// ReadQuoted, so {"error":"quota exceeded\n"} gives "quota exceeded"; otherwise, or when that
// string cannot be read, the whole reply is used.
std::string ServiceMessage(const std::string& reply) {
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
  message = Printable(message);
  // Longer messages keep their first 197 columns plus "...", 200 in all.
  if (DisplayWidth(message) > 200) message = FitRight(message, 197) + "...";
  return message;
}

bool ParseRate(const std::string& text, uint64_t* kibPerSecond) { return ParseRateKiB(text, kibPerSecond); }

// Checks in a fixed order: cancellation, a file error, the last failed request from the log, then
// the library's upload state. A logged request with a status from 1 to 399, with no status and no
// error, or with a failure to connect falls through to the state-based wording.
static std::string FailureReasonOnce(const FailureFacts& facts) {
  const std::string& service = facts.service;
  if (facts.cancelled) return "cancelled before the upload finished";
  if (!facts.fileError.empty()) return "file unreadable: " + facts.fileError;
  if (facts.lastFailure) {
    // The request log says which request failed and how.
    const LogLine& line = *facts.lastFailure;
    ServiceAddress address;
    // Names the host from the failed request's own URL when it parses, otherwise the configured
    // service.
    const std::string host = ParseServiceAddress(line.url, &address) ? address.HostPort() : service;
    const std::string what = RequestName(line);
    const std::string& error = line.error;
    if (line.status >= 400) {
      const std::string message = ServiceMessage(line.reply);
      return "the service at " + host + " answered " + std::to_string(line.status) + " to " + what +
             (message.empty() ? std::string() : ": " + message);
    }
    if (line.status == 0 && !error.empty()) {
      if (Contains(error, "Timeout was reached") || Contains(error, "timed out")) {
        // The elapsed milliseconds are rounded to the nearest second: 1499 gives 1 s and 1500
        // gives 2 s.
        return "time-out: " + host + " did not answer " + what + " within " + std::to_string((line.ms + 500) / 1000) +
               " s";
      }
      if (Contains(error, "wrong version number") || Contains(error, "packet length too long")) {
        return host + " does not speak HTTPS on that port (the TLS handshake got a plain answer); try http://";
      }
      if (Contains(error, "certificate")) {
        return "the certificate of " + host + " was not accepted (" + Printable(error) +
               "); a private CA goes in CHUNKUP_CA_FILE";
      }
      if (Contains(error, "Connection refused")) return "connection refused to " + host + " (is the service running there?)";
      if (Contains(error, "Could not resolve")) return "cannot resolve the host name of " + host;
      // Connection failures are left to the state switch, where the reachability probe tells
      // refused, unresolved and unreachable apart.
      if (!Contains(error, "Failed to connect") && !Contains(error, "Couldn't connect")) {
        return what + " to " + host + " failed: " + Printable(error);
      }
      // Connecting failed some other way: the probe below tells more.
    }
  }
  switch (facts.state) {
    case UPLOAD_STATE_TIMEOUT:
      return "time-out: " + service + " did not answer in time (the library waits 30 seconds per request)";
    case UPLOAD_STATE_REFUSED:
      return "the file service at " + service +
             " answered with an HTTP error status (4xx or 5xx); the service's log says which and why";
    case UPLOAD_STATE_TRANSFER_FAILED:
      return "a chunk did not reach " + service +
             " whole on its last attempt (the connection broke mid-chunk, or the file changed while it was read)";
    case UPLOAD_STATE_FAILED:
      // The probe's result picks the wording; an unchecked probe falls through to the generic
      // message.
      switch (facts.reach) {
        case Reachability::kRefused:
          return "connection refused to " + service + " (is the service running there?)";
        case Reachability::kUnresolved:
          return "cannot resolve the host name of " + service;
        case Reachability::kUnreachable:
          return "cannot connect to " + service + " (no route, or no answer to the connection attempt)";
        case Reachability::kConnected:
          if (facts.https) {
            return "the HTTPS exchange with " + service +
                   " failed: most often its certificate is not trusted or names another host (a private CA "
                   "goes in CHUNKUP_CA_FILE)";
          }
          return "the exchange with " + service + " failed (the connection broke, or the answer was not HTTP)";
        case Reachability::kNotChecked:
          break;
      }
      return "the upload to " + service + " failed (network error or an answer the library could not use)";
    // Covers the none and ok states and any unlisted code.
    default:
      // The library ends a read failure or a reply it could not use with
      // no result URL but no failure state.
      return "the upload ended without a result URL (the file may have changed or become unreadable while "
             "it was read, or the service's answer lacked a URL)";
  }
}

std::string FailureReason(const FailureFacts& facts) {
  std::string reason = FailureReasonOnce(facts);
  // More than one try is added to the reason, as " (3 tries)" for three, except after a
  // cancellation.
  if (facts.tries > 1 && !facts.cancelled) reason += " (" + std::to_string(facts.tries) + " tries)";
  return reason;
}

}  // namespace chunkup::cli
