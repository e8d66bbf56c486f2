// What a route may use: the stores, the lease, the limits, the public URL and
// the hooks. Routes see nothing else of the service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <httplib.h>

#include "service/routes/hooks.h"
#include "service/sys/client_address.h"
#include "service/store/chunk_store.h"
#include "service/store/lease.h"
#include "service/store/metadata_store.h"

namespace chunkup::service {

struct RouteLimits {
  store::ClientLimits client;
  size_t maxBody = 0;  // largest body of /_sink
};

enum class Receive { kOk, kStopped, kBroken };
// Hands a body of a known length to sink in large pieces. kStopped: sink said no.
using ReceiveBody = std::function<Receive(const httplib::Request&, const httplib::ContentReader&, int64_t length,
                                          const std::function<bool(const char*, size_t)>& sink)>;

struct RouteContext {
  store::MetadataStore& metadata;
  store::ChunkStore& chunks;
  store::Lease& lease;
  RouteLimits limits;
  std::string adminToken;
  // Known once the service is bound: read it per request.
  const std::string& publicUrl;
  Hooks& hooks;
  ReceiveBody receiveBody;
  const TrustedProxies& trustedProxies;
};

}  // namespace chunkup::service
