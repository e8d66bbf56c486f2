/*
 * Turns request documents into the compact text the file service reads, and reply bodies back into
 * jsoncpp values. CompactJsonText walks a value recursively through AppendValue, which hands every
 * string and member name to AppendQuoted for escaping. PostJsonRequest sends that text and parses
 * the body only once the transfer completed with a status, and ReplyMember reads members of
 * whatever parsed, even a value that is not an object.
 */
#include "protocol/json_wire.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>
#include <new>

namespace chunkup {
namespace {

void AppendQuoted(std::string& out, const char* begin, const char* end) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (const char* p = begin; p != end; ++p) {
    // Unsigned, so bytes of 0x80 and above stay large and pass through unchanged as UTF-8, rather
    // than counting as negative and falling below 0x20.
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendValue(std::string& out, const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::booleanValue: out += value.asBool() ? "true" : "false"; break;
    case Json::intValue: out += std::to_string(value.asLargestInt()); break;
    case Json::uintValue: out += std::to_string(value.asLargestUInt()); break;
    case Json::realValue: {
      // Numbers keep jsoncpp's own spelling; only strings differ.
      std::string text = Json::FastWriter().write(value);
      // FastWriter ends its text with a line feed, which would break the single line of the
      // compact text.
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out += text;
      break;
    }
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // Begin and end pointers keep a NUL byte inside the string instead of cutting it there.
      value.getString(&begin, &end);
      AppendQuoted(out, begin, end);
      break;
    }
    case Json::arrayValue: {
      out += '[';
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        AppendValue(out, value[i]);
      }
      out += ']';
      break;
    }
    case Json::objectValue: {
      out += '{';
      bool first = true;
      // Iteration follows the member map, which is ordered by name bytes.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        const char* nameEnd = nullptr;
        const char* name = it.memberName(&nameEnd);
        AppendQuoted(out, name, nameEnd);
        out += ':';
        AppendValue(out, *it);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string CompactJsonText(const Json::Value& document) {
  std::string out;
  AppendValue(out, document);
  out += '\n';
  return out;
}

bool ParseJsonReply(const ByteBuffer& body, Json::Value& reply) {
  // An empty buffer may have no data pointer; "" gives the reader a valid range of length zero.
  const char* begin = body.empty() ? "" : body.data();
  try {
    Json::Reader reader(Json::Features::strictMode());
    return reader.parse(begin, begin + body.size(), reply, false);
  } catch (const std::bad_alloc&) {
    // Running out of memory still propagates; only the reader's other exceptions become false.
    throw;
  } catch (const std::exception&) {
    // The reader throws on nesting deeper than it will follow; a hostile
    // reply is a parse failure, not a reason to take the process down.
    return false;
  }
}

HttpResult PostJsonRequest(Platform& platform, const char* url, Json::Value& reply, const Json::Value& request, size_t maxReplyBytes) {
  ByteBuffer body;
  const HttpResult result = PostRequest(platform, url, CompactJsonText(request), body, maxReplyBytes);
  // A parse failure goes unreported here; reply keeps what the reader got to, which is why callers
  // read it through ReplyMember.
  if (result.code == kTransferCompleted && result.status != -1) ParseJsonReply(body, reply);
  return result;
}

const Json::Value& ReplyMember(const Json::Value& reply, const char* name) {
  // One shared null lives for the whole program, so the returned reference never dangles.
  static const Json::Value kNull;
  if (!reply.isObject()) return kNull;
  const Json::Value* found = reply.find(name, name + std::char_traits<char>::length(name));
  return found ? *found : kNull;
}

}  // namespace chunkup
