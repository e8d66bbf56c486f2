// The HTTP calls of "chunkup ls" and "chunkup rm": the service's file listing
// and deletion, spoken directly (the library uploads; it neither lists nor
// deletes).
#pragma once

#include <json/json.h>

#include <string>

#include "tools/exit_codes.h"

namespace chunkup::cli {

// The service's base URL ("http[s]://host:port") and, for a service that is
// not on this machine, its admin token.
struct AdminTarget {
  std::string baseUrl;
  std::string token;   // sent as "Authorization: Bearer TOKEN" when not empty
  std::string caFile;  // extra CA certificates for HTTPS, as the library takes them
  long timeoutMs = 30000;  // for a whole request
};

// From --service, else the environment the library reads, else the build's default.
AdminTarget AdminTargetFrom(const std::string& serviceUrl);

struct Reply {
  bool reached = false;  // an HTTP answer came
  long status = 0;
  std::string body;
  std::string error;     // why no answer came
};

// One request; `body`, when not null, goes as JSON.
Reply Request(const AdminTarget& target, const char* method, const std::string& url,
              const std::string* body = nullptr);

// Why a request did not answer 200, in words.
std::string Problem(const AdminTarget& target, const Reply& reply);
// Which exit-status kind a reply that is not 200 is.
Outcome OutcomeOf(const Reply& reply);

// A JSON object from `text`; false for anything else.
bool ParseObject(const std::string& text, Json::Value* value);
// A member's text, "" when it is not a string.
std::string TextMember(const Json::Value& value, const char* member);
// A member's number, 0 where it is none that fits int64.
int64_t NumberMember(const Json::Value& value, const char* member);

}  // namespace chunkup::cli
