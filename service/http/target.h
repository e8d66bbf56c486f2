// The request target as handlers have always seen it: the path with its
// percent escapes decoded, the query as decoded name and value pairs.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

namespace chunkup::service::http {

// Percent escapes decoded ('+' as a space too, for query values); a bad
// escape stays as it is.
std::string Decode(std::string_view text, bool plusIsSpace);
// "a=1&b=2" into params; a pair without a name is dropped.
void ParseParams(std::string_view query, httplib::Params& params);

}  // namespace chunkup::service::http
