// Every route of the service in one table: method, pattern, handler, how much
// body it reads and how, and what it holds while a request is served.
#pragma once

#include "service/http/router.h"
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

// Registers the areas' handlers on router, and the test controls' when there
// are any (a service started without --test-controls has none of them).
void RegisterRoutes(http::Router& router, RouteAreas& areas, TestControls* controls);

}  // namespace chunkup::service
