// The route table of the HTTP front: which handler serves a method and path,
// and how much body that route reads. Handlers keep httplib's signatures;
// httplib's Request, Response and ContentReader serve as plain value types.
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

// A body route's limit unless Body() names another.
inline constexpr size_t kDefaultBodyLimit = 64u << 10;

class Router {
 public:
  void Get(const std::string& pattern, Handler h) { Add("GET", pattern, std::move(h), nullptr); }
  void Post(const std::string& pattern, ReaderHandler h) { Add("POST", pattern, nullptr, std::move(h)); }
  void Put(const std::string& pattern, ReaderHandler h) { Add("PUT", pattern, nullptr, std::move(h)); }
  void Delete(const std::string& pattern, ReaderHandler h) { Add("DELETE", pattern, nullptr, std::move(h)); }
  // Sets how the route registered as method and pattern takes its body.
  void Body(const std::string& method, const std::string& pattern, size_t limit, BodyKind kind);
  // Sets what the route holds from a request's head to the end of its reply.
  void SetHold(const std::string& method, const std::string& pattern, Hold hold);
  // The route for a request (HEAD is served by the GET route), with the
  // pattern's groups in matches; nullptr when none matches.
  const Route* Find(const std::string& method, const std::string& path, std::smatch& matches) const;

 private:
  void Add(const std::string& method, const std::string& pattern, Handler h, ReaderHandler rh);
  std::vector<Route> m_routes;
};

}  // namespace chunkup::service::http
