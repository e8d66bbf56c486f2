#include <json/value.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "protocol/json_wire.h"
#include "protocol/protocol.h"

namespace chunkup {
PrepareDecision InterpretPrepareReply(const HttpResult& result, const Json::Value& reply, uint32_t chunkCount) {
  PrepareDecision decision;
  if (result.code != kTransferCompleted || (result.status != 200 && result.status != 409)) {
    decision.outcome = OutcomeOfFailedRequest(result);
    return decision;
  }

  if (result.status == 409) {
    // The service already holds the file: no chunk and no commit.
    decision.outcome = Outcome::Of(OutcomeKind::kAlreadyHeld);
    const Json::Value& url = ReplyMember(reply, "url");
    if (url.isString()) decision.url = url.asString();
    const Json::Value& linkId = ReplyMember(reply, "linkid");
    if (linkId.isString()) decision.linkId = linkId.asString();
    return decision;
  }

  const Json::Value& required = ReplyMember(reply, "required");
  if (!required.isNull() && !required.isArray()) {
    decision.outcome = Outcome::Of(OutcomeKind::kUnusableReply);
    return decision;
  }
  decision.listedCount = required.isArray() ? required.size() : 0;
  // A service asks for each missing chunk once. A longer list would have the
  // library send the same chunks again and again (100,000 entries for a
  // one-chunk file are 100,000 PUTs), so the reply is not followed.
  if (decision.listedCount > chunkCount) {
    decision.outcome = Outcome::Of(OutcomeKind::kUnusableReply);
    decision.listedCount = 0;
    return decision;
  }
  for (Json::ArrayIndex k = 0; k < decision.listedCount; ++k) {
    // A malformed element ends the list; what comes before it is sent and
    // committed.
    const Json::Value& element = required[k];
    if (!element.isObject()) break;
    const Json::Value& index = ReplyMember(element, "index");
    const Json::Value& url = ReplyMember(element, "url");
    if (!index.isInt() || !url.isString()) break;
    const Json::Int chunk = index.asInt();
    if (chunk < 0 || static_cast<uint32_t>(chunk) >= chunkCount) break;
    decision.required.push_back(ChunkOrder{static_cast<uint32_t>(chunk), url.asString()});
  }
  return decision;
}

size_t PrepareReplyLimit(uint32_t chunkCount) {
  // An entry such as {"index":123456,"url":"http://host/..."} takes about 120
  // bytes from the reference service; 1 KiB leaves room for long URLs.
  constexpr uint64_t kBytesPerEntry = 1024;
  const uint64_t limit = uint64_t{kMaxReplyBytes} + uint64_t{chunkCount} * kBytesPerEntry;
  return static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX / 2));
}

PrepareDecision PreparePut(Platform& platform, const std::string& fileServiceHost, const Manifest& manifest) {
  const std::string url = FileServiceUrl(fileServiceHost, kPreparePutPath);
  Json::Value reply;
  const HttpResult result =
      PostJsonRequest(platform, url.c_str(), reply, MakeFileDocument(manifest), PrepareReplyLimit(manifest.chunkCount));
  PrepareDecision decision = InterpretPrepareReply(result, reply, manifest.chunkCount);
  decision.roundTripMs = result.replyWaitMs;
  return decision;
}

}  // namespace chunkup
