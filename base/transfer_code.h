// How a request's transfer ended, as every layer above the HTTP one sees it:
// the HTTP layer's own result number, of which only these are told apart.
// (http/transport.cpp checks them against the HTTP library's values.)
#pragma once

namespace chunkup {

inline constexpr int kTransferCompleted = 0;  // the reply came, whatever its status
inline constexpr int kTransferTimedOut = 28;  // a time limit ended the request

}  // namespace chunkup
