// libcurl result codes that layers above http/ need to tell apart, without
// libcurl's header. transport.cpp checks them against libcurl's own values.
#pragma once

namespace chunkup {

inline constexpr int kCurlTimedOut = 28;  // CURLE_OPERATION_TIMEDOUT

}  // namespace chunkup
