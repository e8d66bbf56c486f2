// The file service's prepare and commit.
#include <unordered_set>

#include "service/core/file_document.h"
#include "service/http/reply.h"
#include "service/routes/answers.h"
#include "service/routes/routes.h"
#include "service/sys/connection.h"
#include "service/text/json_text.h"

namespace chunkup::service {

namespace {

// kOk when the store holds the chunk at index of the document at its length,
// kNotFound when it does not, kFailed when the store cannot say (a store that
// is down answers 503, not "send it again" or "missing").
store::Status Held(store::ChunkStore& chunks, const FileDocument& doc, size_t index) {
  int64_t size = -1;
  const store::Status s = chunks.Size(doc.keys[index], &size);
  if (s == store::Status::kOk)
    return size == ChunkLengthAt(doc.fileSize, int64_t(index)) ? store::Status::kOk : store::Status::kNotFound;
  return s == store::Status::kNotFound ? s : store::Status::kFailed;
}

store::NewFile NewFileOf(const RouteContext& ctx, const FileDocument& doc, const httplib::Request& req) {
  return {doc.path, doc.fileSize, doc.keys, doc.editTime, doc.mimeType, ClientOf(ClientOfRequest(ctx, req).address)};
}

// The chunks a prepare asks for, written as JSON text directly: a list of
// ~270,000 as a jsoncpp tree took several times the text's size and time.
// Keys are base64url (checked), so only what is the same in every URL needs
// escaping, once.
std::string RequiredReply(const std::string& publicUrl, const std::vector<std::string>& keys,
                          const std::vector<int64_t>& missing, const std::string& uploadId) {
  auto escaped = [](const std::string& text) {
    const std::string quoted = JsonText(Json::Value(text));
    return quoted.substr(1, quoted.size() - 2);
  };
  const std::string prefix = escaped(publicUrl + "/chunks/");
  const std::string query = escaped("?upload=" + uploadId + "&index=");
  std::string text = "{\"required\":[";
  text.reserve(text.size() + missing.size() * (prefix.size() + query.size() + 60) + 3);
  for (size_t i = 0; i < missing.size(); ++i) {
    const std::string index = std::to_string(missing[i]);
    if (i) text += ',';
    text += "{\"index\":";
    text += index;
    text += ",\"url\":\"";
    text += prefix;
    text += keys[size_t(missing[i])];
    text += query;
    text += index;
    text += "\"}";
  }
  text += "]}\n";
  return text;
}

void AnswerTooManyFiles(httplib::Response& res, int64_t perDay) {
  SetError(res, 429, "this address made " + std::to_string(perDay) +
                         " file records in the last 24 hours, its limit: try again later");
}

}  // namespace

bool FileServiceRoutes::BeginExchange(Hooks::Exchange which, const httplib::Request& req,
                                      const httplib::ContentReader& reader, httplib::Response& res,
                                      std::string& body) {
  BodyResult r = ReadBody(req, reader, kMaxJsonBody, body);
  std::optional<Hooks::Forced> forced = m_ctx.hooks.OnExchange(which, body);
  m_ctx.hooks.Delay();
  if (forced) {
    res.status = forced->status;
    res.set_header("X-Chunkup-Knob", "1");
    res.set_content(forced->body, kJson);
    return true;
  }
  return BodyFailed(r, res, kMaxJsonBody);
}

void FileServiceRoutes::Prepare(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
  std::string body;
  if (BeginExchange(Hooks::Exchange::kPrepare, req, reader, res, body)) return;
  FileDocument doc;
  if (auto problem = CheckFileDocument(body, false, doc)) return SetError(res, 400, *problem);
  if (!m_ctx.chunks.RoomForNewData()) return SetError(res, 507, kDiskFull);
  const store::NewFile file = NewFileOf(m_ctx, doc, req);

  // Deciding that a chunk is held and recording the upload that relies on it
  // happen with no collection in between.
  auto shared = m_ctx.lease.Shared();
  // A held file answers 409 with a new record for this prepare (its own link
  // id and URL).
  store::FileRecord held;
  switch (const store::Status s = m_ctx.metadata.FileForContent(file, m_ctx.limits.client, &held)) {
    case store::Status::kOk: {
      Json::Value reply(Json::objectValue);
      reply["url"] = ResultUrl(m_ctx.publicUrl, held);
      reply["linkid"] = held.linkId;
      return SetJson(res, 409, reply);
    }
    case store::Status::kNotFound: break;
    case store::Status::kOverLimit: return AnswerTooManyFiles(res, m_ctx.limits.client.filesPerDay);
    default: return AnswerStoreFailure(m_ctx, res, s, "record the file");
  }
  // Ask for each missing key once, at its first index: a key the store holds
  // (from any earlier file or an interrupted upload) is not asked for again.
  std::vector<int64_t> missing;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < doc.keys.size(); ++i) {
    if (!seen.insert(doc.keys[i]).second) continue;
    const store::Status held = Held(m_ctx.chunks, doc, i);
    if (held == store::Status::kFailed) return AnswerStoreFailure(m_ctx, res, held, "see which chunks are held");
    if (held != store::Status::kOk) missing.push_back(int64_t(i));
  }
  // The upload is recorded even when nothing is missing: it keeps the chunks
  // it counts on from being collected until its commit.
  std::string uploadId;
  int64_t clientKeys = 0;
  const int64_t maxKeys = m_ctx.limits.client.uploadKeys;
  switch (const store::Status s = m_ctx.metadata.CreateUpload(file, m_ctx.limits.client, &uploadId, &clientKeys)) {
    case store::Status::kOk: break;
    case store::Status::kOverLimit:
      return SetError(res, 429,
                      "this address's uploads in progress hold " + std::to_string(clientKeys) + " chunk keys; " +
                          std::to_string(doc.keys.size()) + " more would pass its limit of " +
                          std::to_string(maxKeys) + ": commit them, or wait until unfinished ones are forgotten");
    default: return AnswerStoreFailure(m_ctx, res, s, "record the upload");
  }
  res.status = 200;
  res.set_content(RequiredReply(m_ctx.publicUrl, doc.keys, missing, uploadId), kJson);
}

void FileServiceRoutes::Commit(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
  std::string body;
  if (BeginExchange(Hooks::Exchange::kCommit, req, reader, res, body)) return;
  FileDocument doc;
  if (auto problem = CheckFileDocument(body, true, doc)) return SetError(res, 400, *problem);
  if (!m_ctx.chunks.RoomForNewData()) return SetError(res, 507, kDiskFull);

  auto shared = m_ctx.lease.Shared();
  Json::Value missing(Json::arrayValue);
  for (size_t i = 0; i < doc.keys.size(); ++i) {
    const store::Status held = Held(m_ctx.chunks, doc, i);
    if (held == store::Status::kFailed) return AnswerStoreFailure(m_ctx, res, held, "see which chunks are held");
    if (held != store::Status::kOk && missing.size() < 100) missing.append(Json::Int64(i));
  }
  if (!missing.empty()) {
    Json::Value reply(Json::objectValue);
    reply["error"] = "the service does not hold every chunk of the file";
    reply["missing"] = missing;
    return SetJson(res, 400, reply);
  }
  store::FileRecord file;
  switch (const store::Status s = m_ctx.metadata.AddFile(NewFileOf(m_ctx, doc, req), m_ctx.limits.client, &file)) {
    case store::Status::kOk: break;
    case store::Status::kOverLimit: return AnswerTooManyFiles(res, m_ctx.limits.client.filesPerDay);
    default: return AnswerStoreFailure(m_ctx, res, s, "record the file");
  }
  m_ctx.metadata.MarkCommitted(doc.path, doc.fileSize, doc.keys);
  Json::Value reply(Json::objectValue);
  reply["url"] = ResultUrl(m_ctx.publicUrl, file);
  reply["linkid"] = file.linkId;
  SetJson(res, 200, reply);
}

}  // namespace chunkup::service
