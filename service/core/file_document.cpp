#include "service/core/file_document.h"

#include "service/text/names.h"
#include "service/text/chunk_key.h"
#include "service/text/json_text.h"
#include "service/text/numbers.h"

namespace chunkup::service {

std::optional<std::string> CheckFileDocument(const std::string& body, bool commit, FileDocument& doc) {
  Json::Value root;
  std::string parseError;
  if (!ParseJsonStrict(body, root, &parseError)) return "body is not valid JSON";
  if (!root.isObject()) return "body must be a JSON object";
  const Json::Value& path = root["path"];
  if (!path.isString()) return "\"path\" must be a string";
  doc.path = path.asString();
  if (doc.path.empty() || doc.path.size() > 4096) return "\"path\" must hold 1 to 4096 bytes";
  if (doc.path.find('\0') != std::string::npos) return "\"path\" must not contain NUL";
  // Stored paths go into every listing and page; strict readers refuse bad UTF-8.
  if (!IsValidUtf8(doc.path)) return "\"path\" must be UTF-8";
  const Json::Value& chunkSize = root["chunkSize"];
  // An integer, not 4194304.0: jsoncpp calls a whole double integral. An
  // unsigned value beyond int64 is no chunk size either (asInt64 would throw).
  const bool integer = chunkSize.type() == Json::intValue || chunkSize.type() == Json::uintValue;
  if (!integer || !chunkSize.isInt64() || chunkSize.asInt64() != kChunkSize)
    return "\"chunkSize\" must be the number 4194304";
  const Json::Value& fileSize = root["fileSize"];
  if (!fileSize.isString()) return "\"fileSize\" must be a string of decimal digits";
  auto size = ParseUnsignedDecimal(fileSize.asString());
  if (!size) return "\"fileSize\" must be a string of decimal digits";
  doc.fileSize = *size;
  const Json::Value& keys = root["keys"];
  if (!keys.isArray()) return "\"keys\" must be an array of strings";
  if (int64_t(keys.size()) != ChunkCountFor(doc.fileSize))
    return "\"keys\" holds " + std::to_string(keys.size()) + " keys; a file of that size has " +
           std::to_string(ChunkCountFor(doc.fileSize)) + " chunks";
  doc.keys.reserve(keys.size());
  for (Json::ArrayIndex i = 0; i < keys.size(); ++i) {
    if (!keys[i].isString() || !IsValidKey(keys[i].asString()))
      return "\"keys\"[" + std::to_string(i) + "] is not a 28-character base64url SHA-1 key";
    doc.keys.push_back(keys[i].asString());
  }
  if (commit) {
    const Json::Value& editTime = root["editTime"];
    if (!editTime.isString() || !ParseSignedDecimal(editTime.asString()))
      return "\"editTime\" must be a string of decimal digits";
    doc.editTime = editTime.asString();
    const Json::Value& mimeType = root["mimeType"];
    if (!mimeType.isString() || mimeType.asString().size() > 255) return "\"mimeType\" must be a short string";
    doc.mimeType = mimeType.asString();
  }
  return std::nullopt;
}

}  // namespace chunkup::service
