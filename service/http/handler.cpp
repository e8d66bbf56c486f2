// A whole request's handler run on a worker thread, and its reply handed
// back to the event threads.
#include <malloc.h>

#include "service/http/convert.h"
#include "service/http/front_impl.h"
#include "service/text/json_text.h"

namespace chunkup::service::http {

namespace {

// A body this large sent to a document route is handled by the document
// threads, a few at a time: its parsed form takes a few times its size.
constexpr size_t kLargeDocument = 1u << 20;

}  // namespace

void Front::Impl::Dispatch(const std::shared_ptr<Exchange>& ex) {
  ex->dispatched = true;
  // Bodies on their way in have threads of their own, so that they never
  // keep other requests waiting.
  Workers& pool = ex->route->body == BodyKind::kStreamed ? *streams
                  : ex->route->body == BodyKind::kDocument && ex->body.size() >= kLargeDocument ? *documents
                                                                                                 : *handlers;
  pool.Submit([this, ex] { RunHandler(ex); });
}

void Front::Impl::RunHandler(const std::shared_ptr<Exchange>& ex) {
  httplib::ContentReader reader([this, ex](httplib::ContentReceiver receiver) { return ReadBody(ex, receiver); },
                                [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
  httplib::Response& res = ex->res;
  try {
    if (ex->route->readerHandler) ex->route->readerHandler(ex->req, res, reader);
    else ex->route->handler(ex->req, res);
    // Nothing is sent yet: a short body that cannot be read gets a clear
    // answer instead of a cut connection.
    if (!FetchShortBody(res)) {
      res = httplib::Response();
      res.status = 500;
      res.set_content(ErrorJson("cannot read the reply's data"), "application/json");
    }
  } catch (const std::exception& e) {
    res = httplib::Response();
    res.status = 500;
    res.set_content(ErrorJson(std::string("internal error: ") + e.what()), "application/json");
  } catch (...) {
    res = httplib::Response();
    res.status = 500;
    res.set_content(ErrorJson("internal error"), "application/json");
  }
  if (res.status == -1) res.status = 200;
  if (hooks.finish) hooks.finish(ex->req, res);
  if (hooks.log) hooks.log(ex->req, res);
  const unsigned status = unsigned(res.status);
  const bool closeAfter = res.get_header_value("Connection") == "close";
  MHD_Response* reply = Convert(res);
  std::vector<std::pair<MemoryBudget*, size_t>> give;
  const bool large = ex->body.size() >= kLargeDocument;
  {
    std::lock_guard<std::mutex> lock(ex->lock);
    GiveBack(*ex, give);
    std::string().swap(ex->body);
    if (!ex->conn) {
      if (reply) MHD_destroy_response(reply);
    } else if (!reply) {
      // Nothing to send: the connection ends.
      ex->aborted = true;
      Resume(*ex);
    } else {
      ex->reply = reply;
      ex->replyStatus = status;
      ex->closeAfter = closeAfter;
      Resume(*ex);
    }
  }
  for (auto& [from, bytes] : give) from->Give(bytes);
  // Memory a large document took goes back to the system at once.
  if (large) malloc_trim(0);
}


}  // namespace chunkup::service::http
