/*
 * Parses a single-range HTTP Range header against a file size, and splits one read of a file into
 * the part that fits inside a single chunk. ReadRangeHeader trims the header and checks the
 * "bytes=" unit in any letter case. It then reads the digits on each side of the one dash with
 * Digits. Any text it cannot read gives a whole-file answer, not an error. PieceAt places an
 * offset in a chunk using kChunkSize and ChunkLengthAt.
 */
#include "service/http/byte_range.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "service/text/chunk_key.h"

namespace chunkup::service {

namespace {

// Only spaces and tabs are stripped, from both ends.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits only (leading zeros allowed); a number past 64 bits reads as the
// largest one, which is past the end of any file.
std::optional<int64_t> Digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Saturates instead of overflowing: once the next step would pass kMax the value stays kMax.
    // For example, "12" reads 1, then 12.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

bool StartsWithBytesUnit(std::string_view text) {
  static constexpr std::string_view kUnit = "bytes=";
  if (text.size() < kUnit.size()) return false;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    char c = text[i];
    // Folds ASCII capitals, so "Bytes=" and "BYTES=" both match.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kUnit[i]) return false;
  }
  return true;
}

}  // namespace

RangeAnswer ReadRangeHeader(std::string_view header, int64_t size) {
  RangeAnswer whole;
  header = Trim(header);
  if (!StartsWithBytesUnit(header)) return whole;
  // 6 is the length of "bytes=", whose presence was just checked.
  std::string_view ranges = Trim(header.substr(6));
  // Several ranges are answered with the whole file, which a client must accept.
  if (ranges.find(',') != std::string_view::npos) return whole;
  const size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view firstText = ranges.substr(0, dash), lastText = ranges.substr(dash + 1);
  RangeAnswer answer;
  if (firstText.empty()) {
    // "-N": the last N bytes.
    auto suffix = Digits(lastText);
    if (!suffix) return whole;
    // A zero-byte suffix or an empty file leaves nothing to send. Otherwise, on a 200-byte file,
    // "-500" gives 0..199 and "-50" gives 150..199.
    if (*suffix == 0 || size == 0) return {RangeAnswer::kUnsatisfiable};
    answer.first = std::max<int64_t>(0, size - *suffix);
    answer.last = size - 1;
  } else {
    auto first = Digits(firstText);
    if (!first) return whole;
    std::optional<int64_t> last;
    if (!lastText.empty()) {
      last = Digits(lastText);
      // A last byte before the first makes the header malformed, so the whole file is sent rather
      // than a 416.
      if (!last || *last < *first) return whole;
    }
    // On a 100-byte file, "bytes=100-" gives 416, and "bytes=10-1000" is clamped to 10..99.
    if (*first >= size) return {RangeAnswer::kUnsatisfiable};
    answer.first = *first;
    answer.last = last ? std::min(*last, size - 1) : size - 1;
  }
  answer.kind = RangeAnswer::kPart;
  return answer;
}

FilePiece PieceAt(int64_t fileSize, int64_t offset, int64_t length, int64_t maxPiece) {
  FilePiece piece;
  // An offset outside the file or a length below 1 gives the zeroed piece, whose take is 0.
  if (offset < 0 || offset >= fileSize || length <= 0) return piece;
  piece.index = offset / kChunkSize;
  piece.within = offset % kChunkSize;
  // With offset = kChunkSize + 10, index is 1 and within is 10. take is the smallest of length,
  // the bytes left in chunk 1 after those 10, and maxPiece.
  piece.take = std::min({length, ChunkLengthAt(fileSize, piece.index) - piece.within, maxPiece});
  return piece;
}

}  // namespace chunkup::service
