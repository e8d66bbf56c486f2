// The routes the HTTP front serves: which handler serves a method and path,
// how much body that route reads and how, and what it holds meanwhile (the
// service's table of them is routes/route_table.cpp). Handlers keep
// httplib's signatures; its Request, Response and ContentReader serve as
// plain value types.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>

namespace chunkup::service::http {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
using ReaderHandler = std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;
// Made when a request's head has arrived and kept until its reply is done.
using Hold = std::function<std::shared_ptr<void>(const httplib::Request&)>;

enum class BodyKind {
  kNone,      // reads no body: one that is announced is refused unread
  kBuffered,  // received whole, within the limit, before the handler runs
  kDocument,  // buffered, and handled by the few document threads (large JSON)
  kStreamed,  // handed to the handler as it arrives, through a small window,
              // once its first kStreamStart bytes (or all of it) are in
};

struct Route {
  std::string method;
  std::string pattern;
  std::regex regex;
  Handler handler;              // set for routes without a body
  ReaderHandler readerHandler;  // set for routes that take one
  BodyKind body = BodyKind::kNone;
  size_t bodyLimit = 0;
  Hold hold;
};

// How a route takes its body.
struct BodyRule {
  BodyKind kind = BodyKind::kBuffered;
  size_t limit = 64u << 10;  // a body route takes up to 64 KiB unless it says more
};

class Router {
 public:
  void Get(const std::string& pattern, Handler h) {
    Add("GET", pattern, std::move(h), nullptr, {BodyKind::kNone, 0}, nullptr);
  }
  void Post(const std::string& pattern, ReaderHandler h, BodyRule body = {}) {
    Add("POST", pattern, nullptr, std::move(h), body, nullptr);
  }
  // hold: kept from the request's head to the end of its reply.
  void Put(const std::string& pattern, ReaderHandler h, BodyRule body = {}, Hold hold = nullptr) {
    Add("PUT", pattern, nullptr, std::move(h), body, std::move(hold));
  }
  void Delete(const std::string& pattern, ReaderHandler h, BodyRule body = {}) {
    Add("DELETE", pattern, nullptr, std::move(h), body, nullptr);
  }
  // The route for a request (HEAD is served by the GET route), with the
  // pattern's groups in matches; nullptr when none matches.
  const Route* Find(const std::string& method, const std::string& path, std::smatch& matches) const;

 private:
  void Add(const std::string& method, const std::string& pattern, Handler h, ReaderHandler rh, BodyRule body,
           Hold hold);
  std::vector<Route> m_routes;
};

}  // namespace chunkup::service::http
