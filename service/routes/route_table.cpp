#include "service/routes/route_table.h"

namespace chunkup::service {

void RegisterRoutes(httplib::Server& s, RouteAreas& a, TestControls* t) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  using Reader = const httplib::ContentReader&;
  // The file service.
  s.Post("/anonymous/prepare_put", [&a](Req req, Res res, Reader reader) { a.fileService.Prepare(req, res, reader); });
  s.Post("/anonymous/commit_put", [&a](Req req, Res res, Reader reader) { a.fileService.Commit(req, res, reader); });
  s.Put(R"(/chunks/([^/]*))", [&a](Req req, Res res, Reader reader) { a.chunkPut.Put(req, res, reader); });
  // A name part of any bytes (a decoded CR or LF included) still names the file.
  s.Get(R"(/f/([^/]+)(/[\s\S]*)?)", [&a](Req req, Res res) { a.download.Get(req, res); });
  // The owner's list.
  s.Get(R"(/f/?)", [&a](Req req, Res res) { a.fileList.List(req, res); });
  s.Delete(R"(/f/([^/]+)(/[\s\S]*)?)", [&a](Req req, Res res, Reader reader) { a.fileList.Delete(req, res, reader); });
  // The web site.
  s.Post(R"(/g/receive/([^/]*))", [&a](Req req, Res res, Reader reader) { a.webSite.Receive(req, res, reader); });
  s.Get(R"(/g/status/([^/]*))", [&a](Req req, Res res) { a.webSite.Status(req, res); });
  s.Get(R"(/g/upload/([^/]*))", [&a](Req req, Res res) { a.webSite.Page(req, res); });
  s.Get("/", [&a](Req req, Res res) { a.webSite.Home(req, res); });
  if (!t) return;
  s.Put("/_sink", [t](Req req, Res res, Reader reader) { t->Sink(req, res, reader); });
  s.Post("/_control/knobs", [t](Req req, Res res, Reader reader) { t->Knobs(req, res, reader); });
  s.Post("/_control/reset", [t](Req req, Res res, Reader reader) { t->Reset(req, res, reader); });
  s.Get("/_control/stats", [t](Req req, Res res) { t->Stats(req, res); });
  s.Post("/_control/gc", [t](Req req, Res res, Reader reader) { t->Collect(req, res, reader); });
}

}  // namespace chunkup::service
