// Every route of the service in one table: method, pattern, handler.
#pragma once

#include <httplib.h>

#include "service/routes/routes.h"
#include "service/routes/test_controls.h"

namespace chunkup::service {

// The route areas of one service, over one context.
struct RouteAreas {
  explicit RouteAreas(RouteContext& ctx)
      : fileService(ctx), chunkPut(ctx), download(ctx), fileList(ctx), webSite(ctx) {}
  FileServiceRoutes fileService;
  ChunkPutRoute chunkPut;
  DownloadRoute download;
  FileListRoutes fileList;
  WebSiteRoutes webSite;
};

// Registers the areas' handlers on server, and the test controls' when there
// are any (a service started without --test-controls has none of them).
void RegisterRoutes(httplib::Server& server, RouteAreas& areas, TestControls* controls);

}  // namespace chunkup::service
