// Inside protocol/: the JSON of the conversation with the file service, the
// documents the library sends and how it reads the replies. jsoncpp's types
// stay behind this header; protocol.h speaks in plain values.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/transport.h"
#include "protocol/protocol.h"

namespace chunkup {

// The compact text of a request document, as the file service reads it:
// members in ascending byte order of their names, no spaces, one line feed at
// the end; strings keep non-ASCII bytes as they are (UTF-8) and escape only
// the quotation mark, the backslash and control characters (\b \f \n \r \t,
// the others as \u00XX with upper-case digits).
//
// jsoncpp's FastWriter has the layout but escapes every non-ASCII character
// as \uXXXX (and uses lower-case digits), so it is not used for requests.
std::string CompactJsonText(const Json::Value& document);

// Strict JSON; on failure `reply` holds what the reader got to.
bool ParseJsonReply(const ByteBuffer& body, Json::Value& reply);

// POSTs `request` (its compact text) to `url`; a reply with a status line has
// its body parsed into `reply`. A body past `maxReplyBytes` fails the request.
HttpResult PostJsonRequest(Platform& platform, const char* url, Json::Value& reply, const Json::Value& request,
                           size_t maxReplyBytes = kMaxReplyBytes);

// The member `name` of a reply that may not be an object at all (a body that
// did not parse leaves null, an array or a bare value); null when absent.
const Json::Value& ReplyMember(const Json::Value& reply, const char* name);

// "path", "keys" (one per chunk, in chunk order), "chunkSize" and "fileSize".
Json::Value MakeFileDocument(const Manifest& manifest);

// What a prepare reply means for a file of `chunkCount` chunks. Pure: the
// reply is whatever the network sent.
PrepareDecision InterpretPrepareReply(const HttpResult& result, const Json::Value& reply, uint32_t chunkCount);
CommitResult InterpretCommitReply(const HttpResult& result, const Json::Value& reply);

}  // namespace chunkup
