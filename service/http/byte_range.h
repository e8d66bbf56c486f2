// What a download's Range header asks for, decided by the service itself:
// httplib 0.11 neither checks a range against the length of what a content
// provider serves nor bounds a multi-range answer.
#pragma once

#include <cstdint>
#include <string_view>

namespace chunkup::service {

struct RangeAnswer {
  enum Kind {
    kWhole,          // no usable Range (absent, malformed, several ranges): 200, the whole file
    kPart,           // 206 with bytes first..last (inclusive), both inside the file
    kUnsatisfiable,  // 416: the range starts at or past the end
  };
  Kind kind = kWhole;
  int64_t first = 0;
  int64_t last = -1;
};

// One "bytes=" range of the header against a file of size bytes; an end past
// the file is clamped to its last byte, a suffix longer than the file is the
// whole file from 0.
RangeAnswer ReadRangeHeader(std::string_view header, int64_t size);

// The piece of a file of fileSize bytes (cut in 4 MiB chunks) that one read at
// offset serves: at most length bytes, at most maxPiece, never across a chunk.
// take is at least 1 for any offset inside the file and length >= 1.
struct FilePiece {
  int64_t index = 0;   // the chunk
  int64_t within = 0;  // offset inside it
  int64_t take = 0;
};
FilePiece PieceAt(int64_t fileSize, int64_t offset, int64_t length, int64_t maxPiece);

}  // namespace chunkup::service
