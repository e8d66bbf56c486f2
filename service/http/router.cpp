#include "service/http/router.h"

namespace chunkup::service::http {

void Router::Add(const std::string& method, const std::string& pattern, Handler h, ReaderHandler rh) {
  Route r;
  r.method = method;
  r.pattern = pattern;
  r.regex = std::regex(pattern);
  r.handler = std::move(h);
  r.readerHandler = std::move(rh);
  if (r.readerHandler) {
    r.body = BodyKind::kBuffered;
    r.bodyLimit = kDefaultBodyLimit;
  }
  m_routes.push_back(std::move(r));
}

void Router::Body(const std::string& method, const std::string& pattern, size_t limit, BodyKind kind) {
  for (Route& r : m_routes) {
    if (r.method == method && r.pattern == pattern && r.readerHandler) {
      r.body = kind;
      r.bodyLimit = limit;
    }
  }
}

void Router::SetHold(const std::string& method, const std::string& pattern, Hold hold) {
  for (Route& r : m_routes)
    if (r.method == method && r.pattern == pattern) r.hold = hold;
}

const Route* Router::Find(const std::string& method, const std::string& path, std::smatch& matches) const {
  const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
  for (const Route& r : m_routes)
    if (r.method == wanted && std::regex_match(path, matches, r.regex)) return &r;
  return nullptr;
}

}  // namespace chunkup::service::http
