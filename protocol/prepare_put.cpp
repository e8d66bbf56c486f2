#include <json/value.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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
  // A service asks for each missing chunk of the file once. A list that names
  // a chunk twice, one the file does not have, or an entry that is not an
  // index and a URL is no plan for this file: following it would send the
  // same chunk again (100,000 entries for a one-chunk file are 100,000 PUTs)
  // or leave a chunk out, so none of it is followed and nothing is sent.
  const auto unusable = [&decision] {
    decision.outcome = Outcome::Of(OutcomeKind::kUnusableReply);
    decision.listedCount = 0;
    decision.required.clear();
    return decision;
  };
  if (decision.listedCount > chunkCount) return unusable();
  std::vector<bool> listed(decision.listedCount == 0 ? 0 : chunkCount, false);
  for (Json::ArrayIndex k = 0; k < decision.listedCount; ++k) {
    const Json::Value& element = required[k];
    if (!element.isObject()) return unusable();
    const Json::Value& index = ReplyMember(element, "index");
    const Json::Value& url = ReplyMember(element, "url");
    if (!index.isInt() || !url.isString()) return unusable();
    const Json::Int chunk = index.asInt();
    if (chunk < 0 || static_cast<uint32_t>(chunk) >= chunkCount || listed[static_cast<uint32_t>(chunk)])
      return unusable();
    listed[static_cast<uint32_t>(chunk)] = true;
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
