/*
 * Keeps routes in the order they are added and answers a request with the first whose method and
 * whole-path regex both match.
 */
#include "service/http/router.h"

namespace chunkup::service::http {

void Router::Add(const std::string& method, const std::string& pattern, Handler h, ReaderHandler rh, BodyRule body,
                 Hold hold) {
  Route r;
  r.method = method;
  r.pattern = pattern;
  // std::regex throws on an invalid pattern, so a bad pattern fails when its route is added.
  r.regex = std::regex(pattern);
  r.handler = std::move(h);
  r.readerHandler = std::move(rh);
  r.body = body.kind;
  r.bodyLimit = body.limit;
  r.hold = std::move(hold);
  m_routes.push_back(std::move(r));
}

const Route* Router::Find(const std::string& method, const std::string& path, std::smatch& matches) const {
  const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
  // regex_match needs the whole path to match, so "/a" does not serve "/a/b"; an earlier route
  // wins over a later one.
  for (const Route& r : m_routes)
    if (r.method == wanted && std::regex_match(path, matches, r.regex)) return &r;
  return nullptr;
}

}  // namespace chunkup::service::http
