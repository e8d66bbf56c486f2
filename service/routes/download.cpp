// GET /f/<link id>/<name>: a stored file, whole or a byte range of it, read
// through the chunk store.
//
// A file deleted and collected while it is being sent ends its transfer
// early: the connection closes short of the Content-Length sent, which every
// HTTP client reports as a broken transfer, never as a whole file.
#include <memory>

#include "service/http/byte_range.h"
#include "service/http/reply.h"
#include "service/routes/answers.h"
#include "service/routes/routes.h"
#include "service/text/content_type.h"
#include "service/text/form.h"
#include "service/web/page.h"

namespace chunkup::service {

namespace {

// The file's keys, read a window at a time: a download of a few bytes of a
// terabyte file reads a few keys, not 260,000.
class KeyWindow {
 public:
  KeyWindow(store::MetadataStore& metadata, std::string linkId) : m_metadata(metadata), m_linkId(std::move(linkId)) {}
  // The key of chunk index; nullopt when the file is gone or cannot be read.
  std::optional<std::string> At(int64_t index) {
    if (index < m_first || index >= m_first + int64_t(m_keys.size())) {
      m_first = index;
      if (m_metadata.FileKeys(m_linkId, index, kWindow, &m_keys) != store::Status::kOk) m_keys.clear();
    }
    const int64_t at = index - m_first;
    if (at < 0 || at >= int64_t(m_keys.size())) return std::nullopt;
    return m_keys[size_t(at)];
  }

 private:
  static constexpr int64_t kWindow = 1024;
  store::MetadataStore& m_metadata;
  const std::string m_linkId;
  int64_t m_first = 0;
  std::vector<std::string> m_keys;
};

}  // namespace

void DownloadRoute::Get(const httplib::Request& req, httplib::Response& res) {
  store::FileRecord file;
  if (const store::Status s = m_ctx.metadata.FindFile(req.matches[1], &file); s != store::Status::kOk) {
    // The store failing is the service unavailable, not a fault of this file.
    if (s != store::Status::kNotFound) return SetError(res, 503, "cannot read the file");
    if (!BrowserAsks(req.get_header_value("Accept"))) return SetError(res, 404, "no such file");
    res.status = 404;
    return res.set_content(RenderMissingFilePage(), "text/html; charset=utf-8");
  }
  const RangeAnswer range = ReadRangeHeader(req.get_header_value("Range"), file.size);
  int64_t first = 0, length = file.size;
  if (range.kind == RangeAnswer::kPart) {
    first = range.first;
    length = range.last - range.first + 1;
  } else if (range.kind == RangeAnswer::kUnsatisfiable) {
    length = 0;
  }
  // The chunks the answer needs are checked before it starts.
  auto keys = std::make_shared<KeyWindow>(m_ctx.metadata, file.linkId);
  if (length > 0) {
    for (int64_t i = first / kChunkSize; i <= (first + length - 1) / kChunkSize; ++i) {
      auto key = keys->At(i);
      int64_t size = -1;
      const store::Status held = key ? m_ctx.chunks.Size(*key, &size) : store::Status::kNotFound;
      if (held == store::Status::kFailed) return SetError(res, 503, "cannot read the file");
      if (held != store::Status::kOk || size != ChunkLengthAt(file.size, i))
        return SetError(res, 500, "a chunk of this file is missing from the store");
    }
  }
  // The real name, whatever it holds, travels percent-encoded.
  res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + PercentEncode(file.name));
  // The type follows the name (uploaders all send the same MIME type). What
  // people upload is never run as this site's page or script.
  const std::string mimeType = ContentTypeForName(file.name);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", "sandbox");
  res.set_header("Accept-Ranges", "bytes");
  if (range.kind == RangeAnswer::kUnsatisfiable) {
    res.set_header("Content-Range", "bytes */" + std::to_string(file.size));
    return SetError(res, 416, "the range starts at or past the end of the file (" + std::to_string(file.size) +
                                  " bytes)");
  }
  if (range.kind == RangeAnswer::kPart) {
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                        std::to_string(file.size));
  }
  if (length == 0) return res.set_content("", mimeType);  // no chunk to read from
  store::ChunkStore* chunks = &m_ctx.chunks;
  const int64_t fileSize = file.size;
  res.set_content_provider(
      size_t(length), mimeType,
      [keys, chunks, fileSize, first](size_t offset, size_t wanted, httplib::DataSink& sink) {
        // At most the rest of one chunk per call; a read that cannot make
        // progress ends the reply instead of being asked again.
        const FilePiece piece = PieceAt(fileSize, first + int64_t(offset), int64_t(wanted), 1 << 20);
        if (piece.take <= 0) return false;
        auto key = keys->At(piece.index);
        std::string buffer;
        if (!key || chunks->Read(*key, piece.within, piece.take, &buffer) != store::Status::kOk) return false;
        return sink.write(buffer.data(), buffer.size());
      });
}

}  // namespace chunkup::service
