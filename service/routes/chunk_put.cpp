// PUT /chunks/<key>?upload=<id>&index=<n>: one chunk of an upload.
#include "service/http/reply.h"
#include "service/routes/answers.h"
#include "service/routes/routes.h"
#include "service/text/json_text.h"
#include "service/sys/connection.h"
#include "service/text/numbers.h"

namespace chunkup::service {

std::shared_ptr<void> ChunkPutRoute::HoldUpload(const httplib::Request& req) {
  return m_ctx.metadata.HoldUpload(req.get_param_value("upload"));
}

void ChunkPutRoute::Put(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const std::string key = req.matches[1];
  const std::string uploadId = req.get_param_value("upload");
  auto index = ParseUnsignedDecimal(req.get_param_value("index"));
  // From the request line to the reply: how many PUTs clients keep in flight.
  const Hooks::PutFault fault = m_ctx.hooks.OnPut(key, index);
  struct PutEnds {
    Hooks& hooks;
    ~PutEnds() { hooks.OnPutEnd(); }
  } putEnds{m_ctx.hooks};
  // The upload stays active while its chunk arrives, from before it is
  // looked up until the answer.
  auto hold = m_ctx.metadata.HoldUpload(uploadId);
  m_ctx.hooks.Hold(fault.unreadMs);  // a service that has stopped reading
  // -1: no usable Content-Length (a chunked body, say).
  const int64_t declared = DeclaredLength(req);
  if (fault.dropConnection) {
    // Take about half of the body, then drop the connection as a crashing
    // server would; nothing is stored.
    int64_t half = declared >= 0 ? declared / 2 : kChunkSize / 2;
    int64_t got = 0;
    if (HasBody(req)) reader([&](const char*, size_t size) {
      got += int64_t(size);
      return got < half;
    });
    BreakConnection(req.remote_addr, req.remote_port, req.local_port);
    SetError(res, 500, "connection dropped on purpose");
    return;
  }
  if (fault.status) {
    if (declared > kMaxDrainBody) return SetTooLarge(res, size_t(kMaxDrainBody));
    if (HasBody(req)) reader([](const char*, size_t) { return true; });
    m_ctx.hooks.Delay();
    res.status = *fault.status;
    res.set_content(ErrorJson("status forced by a test knob"), kJson);
    return;
  }

  // Judge everything that can be judged before the body arrives.
  std::string problem;
  int status = 400;
  store::UploadChunk upload;
  int64_t expected = -1;
  if (!IsValidKey(key)) {
    problem = "not a chunk key";
  } else if (uploadId.empty() || !index) {
    problem = "chunk URL lacks its upload and index";
  } else if (m_ctx.metadata.FindUploadChunk(uploadId, int64_t(*index), &upload) != store::Status::kOk) {
    problem = "unknown upload";
    status = 404;
  } else if (int64_t(*index) >= upload.chunks || upload.key != key) {
    problem = "the upload has no chunk with this key at this index";
    status = 404;
  } else {
    expected = ChunkLengthAt(upload.fileSize, int64_t(*index));
    if (declared >= 0 && declared != expected) {
      problem = "chunk length " + std::to_string(declared) + " differs from the expected " + std::to_string(expected);
    } else if (!m_ctx.chunks.RoomForNewData()) {
      problem = kDiskFull;
      status = 507;
    }
  }
  if (!problem.empty()) {
    if (declared > kMaxDrainBody) return SetTooLarge(res, size_t(kMaxDrainBody));
    if (HasBody(req)) reader([](const char*, size_t) { return true; });
    return SetError(res, status, problem);
  }

  m_ctx.metadata.TouchUpload(uploadId);
  std::unique_ptr<store::ChunkWriter> writer;
  if (const store::Status s = m_ctx.chunks.Begin(&writer); s != store::Status::kOk)
    return AnswerStoreFailure(m_ctx, res, s, "create a temporary file");
  bool tooLong = false;
  store::Status written = store::Status::kOk;
  auto sink = [&](const char* data, size_t size) {
    if (writer->Size() + int64_t(size) > expected) {
      tooLong = true;
      return false;
    }
    written = writer->Write(data, size);
    return written == store::Status::kOk;
  };
  Receive received = Receive::kOk;
  if (HasBody(req)) received = declared >= 0 ? m_ctx.receiveBody(req, reader, declared, sink)
                                             : reader(sink) ? Receive::kOk : Receive::kBroken;
  // A body left half read leaves the connection unusable.
  if (received != Receive::kOk) res.set_header("Connection", "close");
  if (tooLong) return SetError(res, 400, "chunk body longer than the expected " + std::to_string(expected) + " bytes");
  if (written != store::Status::kOk) return AnswerStoreFailure(m_ctx, res, written, "write the chunk");
  if (received != Receive::kOk) return SetError(res, 400, "incomplete chunk body");
  if (writer->Size() != expected)
    return SetError(res, 400, "chunk length " + std::to_string(writer->Size()) + " differs from the expected " +
                                  std::to_string(expected));
  if (writer->Key() != key) return SetError(res, 400, "chunk body does not match its key");
  if (const store::Status s = writer->Finish(); s != store::Status::kOk)
    return AnswerStoreFailure(m_ctx, res, s, "store the chunk");
  m_ctx.metadata.TouchUpload(uploadId);
  m_ctx.hooks.OnPutStored();
  m_ctx.hooks.Delay();
  m_ctx.hooks.Hold(fault.holdMs);  // a service that holds its answer
  Json::Value reply(Json::objectValue);
  reply["key"] = key;
  reply["size"] = Json::Int64(expected);
  SetJson(res, 200, reply);
}

}  // namespace chunkup::service
