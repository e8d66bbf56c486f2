#include "service/routes/route_table.h"

#include "service/routes/answers.h"

namespace chunkup::service {

void RegisterRoutes(http::Router& s, RouteAreas& a, TestControls* t) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  using Reader = const httplib::ContentReader&;
  using http::BodyKind;
  // Routes not given a body rule take up to 64 KiB, buffered; a GET takes none.
  const http::BodyRule document{BodyKind::kDocument, kMaxJsonBody};
  // The file service.
  s.Post("/anonymous/prepare_put", [&a](Req req, Res res, Reader reader) { a.fileService.Prepare(req, res, reader); },
         document);
  s.Post("/anonymous/commit_put", [&a](Req req, Res res, Reader reader) { a.fileService.Commit(req, res, reader); },
         document);
  // A wrong-length chunk up to kMaxDrainBody is read and answered with 400.
  // The upload stays active from a chunk's head on, while its body waits for
  // a handler.
  s.Put(R"(/chunks/([^/]*))", [&a](Req req, Res res, Reader reader) { a.chunkPut.Put(req, res, reader); },
        {BodyKind::kStreamed, size_t(kMaxDrainBody)}, [&a](Req req) { return a.chunkPut.HoldUpload(req); });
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
  s.Put("/_sink", [t](Req req, Res res, Reader reader) { t->Sink(req, res, reader); },
        {BodyKind::kStreamed, t->SinkLimit()});
  s.Post("/_control/knobs", [t](Req req, Res res, Reader reader) { t->Knobs(req, res, reader); });
  s.Post("/_control/reset", [t](Req req, Res res, Reader reader) { t->Reset(req, res, reader); });
  s.Get("/_control/stats", [t](Req req, Res res) { t->Stats(req, res); });
  s.Post("/_control/gc", [t](Req req, Res res, Reader reader) { t->Collect(req, res, reader); });
}

}  // namespace chunkup::service
