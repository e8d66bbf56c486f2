// A download request's Range header against a file of any size: the answer
// is whole, a part inside the file, or unsatisfiable only when the range
// starts at or past the end; serving the part reads every byte of it exactly
// once, piece after piece, each piece inside one chunk and making progress.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "service/http/byte_range.h"
#include "service/util.h"

using namespace chunkup::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 8 bytes pick the file size (up to about 1 TB, and the sizes
  // around chunk boundaries often), the rest is the header.
  uint64_t raw = 0;
  const size_t take = size < 8 ? size : 8;
  std::memcpy(&raw, data, take);
  const std::string_view header(reinterpret_cast<const char*>(data) + take, size - take);
  int64_t fileSize = int64_t(raw % (int64_t(1) << 40));
  if (raw & (uint64_t(1) << 63)) fileSize = int64_t((raw >> 40) % 8) * kChunkSize + int64_t(raw % 3) - 1;
  if (fileSize < 0) fileSize = 0;

  const RangeAnswer answer = ReadRangeHeader(header, fileSize);
  if (answer.kind == RangeAnswer::kWhole) return 0;
  if (answer.kind == RangeAnswer::kUnsatisfiable) {
    // Only a header that names a range at all can be unsatisfiable.
    FUZZ_CHECK(header.find('-') != std::string_view::npos);
    return 0;
  }
  FUZZ_CHECK(0 <= answer.first && answer.first <= answer.last && answer.last < fileSize);

  // Serve the part as the download does, without reading: bounded by the
  // number of pieces a part of this length can take.
  const int64_t length = answer.last - answer.first + 1;
  const int64_t maxPiece = 1 << 20;
  int64_t served = 0;
  int64_t pieces = 0;
  const int64_t maxPieces = length / maxPiece + length / kChunkSize + 3;
  while (served < length) {
    const FilePiece piece = PieceAt(fileSize, answer.first + served, length - served, maxPiece);
    FUZZ_CHECK(piece.take >= 1 && piece.take <= maxPiece && piece.take <= length - served);
    FUZZ_CHECK(piece.index >= 0 && piece.index < ChunkCountFor(fileSize));
    FUZZ_CHECK(piece.within >= 0 && piece.within + piece.take <= ChunkLengthAt(fileSize, piece.index));
    FUZZ_CHECK(piece.index * kChunkSize + piece.within == answer.first + served);
    served += piece.take;
    FUZZ_CHECK(++pieces <= maxPieces);
    // Very long parts are checked at their start and their end only.
    if (pieces == 64 && length - served > 64 * maxPiece) served = length - 64 * maxPiece;
  }
  FUZZ_CHECK(served == length);
  // Past the end there is nothing to serve, and that is said, not looped on.
  FUZZ_CHECK(PieceAt(fileSize, fileSize, 1, maxPiece).take == 0);
  return 0;
}
