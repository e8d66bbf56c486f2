// The routes by area, each over a RouteContext. The server registers their
// handlers (see Service::Routes); they keep httplib's handler signatures.
#pragma once

#include <memory>

#include <httplib.h>

#include "service/routes/context.h"

namespace chunkup::service {

// Prepare and commit (file_service.cpp).
class FileServiceRoutes {
 public:
  explicit FileServiceRoutes(RouteContext& ctx) : m_ctx(ctx) {}
  void Prepare(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void Commit(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);

 private:
  // Reads a prepare or commit body and answers with the reply a hook forces,
  // if any. True when the reply is already made.
  bool BeginExchange(Hooks::Exchange which, const httplib::Request& req, const httplib::ContentReader& reader,
                     httplib::Response& res, std::string& body);
  RouteContext& m_ctx;
};

// PUT /chunks/<key> (chunk_put.cpp).
class ChunkPutRoute {
 public:
  explicit ChunkPutRoute(RouteContext& ctx) : m_ctx(ctx) {}
  void Put(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  // Keeps the request's upload active (not collected) while held: from the
  // chunk's head on, while its body waits for a handler.
  std::shared_ptr<void> HoldUpload(const httplib::Request& req);

 private:
  RouteContext& m_ctx;
};

// GET /f/<link id>/<name> (download.cpp).
class DownloadRoute {
 public:
  explicit DownloadRoute(RouteContext& ctx) : m_ctx(ctx) {}
  void Get(const httplib::Request& req, httplib::Response& res);

 private:
  RouteContext& m_ctx;
};

// GET /f/ and DELETE /f/<link id> for the service's owner (file_list.cpp).
class FileListRoutes {
 public:
  explicit FileListRoutes(RouteContext& ctx) : m_ctx(ctx) {}
  void List(const httplib::Request& req, httplib::Response& res);
  void Delete(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);

 private:
  RouteContext& m_ctx;
};

// Reports, their status and the pages people see (web_site.cpp).
class WebSiteRoutes {
 public:
  explicit WebSiteRoutes(RouteContext& ctx) : m_ctx(ctx) {}
  void Receive(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void Status(const httplib::Request& req, httplib::Response& res);
  void Page(const httplib::Request& req, httplib::Response& res);
  void Home(const httplib::Request& req, httplib::Response& res);

 private:
  RouteContext& m_ctx;
};

}  // namespace chunkup::service
