// Behind a balancer named with --trusted-proxy: who the service takes the
// client to be, through real sockets from distinct loopback source addresses
// (127.0.0.2 plays the balancer, 127.0.0.3 a stranger).
#include <curl/curl.h>

#include <gtest/gtest.h>

#include "tests/service/service_test_util.h"

namespace chunkup::testing {
namespace {

size_t Keep(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request from the source address with extra header lines; the status.
long RequestFrom(const ServiceProcess& s, const std::string& source, const std::string& method,
                 const std::string& path, const std::vector<std::string>& headers, const std::string& body = "") {
  CURL* curl = curl_easy_init();
  std::string reply;
  const std::string url = s.BaseUrl() + path;
  const std::string from = "host!" + source;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_INTERFACE, from.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return status;
}

// Who the request log names for the request of this path: "ADDR via PEER" or "PEER".
std::string LoggedClient(const ServiceProcess& s, const std::string& path) {
  const std::string log = s.LogText();
  const size_t at = log.find("\"GET " + path + "\"");
  if (at == std::string::npos) return "(not logged)";
  const size_t lineStart = log.rfind('\n', at) + 1;
  const size_t from = log.find(' ', lineStart) + 1;  // after the timestamp
  std::string who = log.substr(from, at - 1 - from);
  return who.substr(0, who.rfind(':'));  // without the peer's port
}

TEST(TrustedProxy, TheClientComesFromXForwardedForOnlyThroughANamedProxyAndIsThenNeverLoopback) {
  ServiceProcess s({"--trusted-proxy", "127.0.0.2", "--trusted-proxy", "::ffff:10.0.0.9"});
  struct Case {
    const char* source;
    std::vector<std::string> headers;
    const char* client;  // as the request log names it
    long listing;        // GET /f/: 200 for loopback clients, 403 for others
  } cases[] = {
      {"127.0.0.1", {}, "127.0.0.1", 200},
      {"127.0.0.1", {"X-Forwarded-For: 203.0.113.5"}, "127.0.0.1", 200},  // not a proxy: header ignored
      {"127.0.0.3", {"X-Forwarded-For: 127.0.0.1"}, "127.0.0.3", 200},
      {"127.0.0.2", {"X-Forwarded-For: 203.0.113.5"}, "203.0.113.5 via 127.0.0.2", 403},
      {"127.0.0.2", {"X-Forwarded-For: 198.51.100.1,203.0.113.5"}, "203.0.113.5 via 127.0.0.2", 403},
      {"127.0.0.2", {"X-Forwarded-For: 198.51.100.1, 203.0.113.5, 10.0.0.9"}, "203.0.113.5 via 127.0.0.2", 403},
      {"127.0.0.2", {"X-Forwarded-For: 198.51.100.1", "X-Forwarded-For: 203.0.113.6"}, "203.0.113.6 via 127.0.0.2",
       403},
      {"127.0.0.2", {"X-Forwarded-For: 2001:db8::7"}, "2001:db8::7 via 127.0.0.2", 403},
      // A client on the balancer's own machine is still behind the balancer.
      {"127.0.0.2", {"X-Forwarded-For: 127.0.0.1"}, "127.0.0.1 via 127.0.0.2", 403},
      {"127.0.0.2", {"X-Forwarded-For: 127.0.0.2"}, "127.0.0.2 via 127.0.0.2", 403},
      // Missing or not an address where the client should be: the balancer itself.
      {"127.0.0.2", {}, "127.0.0.2 via 127.0.0.2", 403},
      {"127.0.0.2", {"X-Forwarded-For: 203.0.113.5, unknown"}, "127.0.0.2 via 127.0.0.2", 403},
      {"127.0.0.2", {"X-Forwarded-For: 203.0.113.5,"}, "127.0.0.2 via 127.0.0.2", 403},
      {"127.0.0.2", {"X-Forwarded-For: 203.0.113.5:4711"}, "127.0.0.2 via 127.0.0.2", 403},
      // Left of the first untrusted entry anything may be written: not read.
      {"127.0.0.2", {"X-Forwarded-For: not-an-address, 203.0.113.5"}, "203.0.113.5 via 127.0.0.2", 403},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string probe = "/probe-" + std::to_string(++n);
    std::string what = std::string(c.source);
    for (const auto& h : c.headers) what += " | " + h;
    EXPECT_EQ(RequestFrom(s, c.source, "GET", probe, c.headers), 404) << what;
    EXPECT_EQ(LoggedClient(s, probe), c.client) << what;
    EXPECT_EQ(RequestFrom(s, c.source, "GET", "/f/", c.headers), c.listing) << what;
    const long control = RequestFrom(s, c.source, "GET", "/_control/stats", [&] {
      auto h = c.headers;
      h.push_back("X-Chunkup-Control: 1");
      return h;
    }());
    EXPECT_EQ(control, c.listing == 200 ? 200 : 403) << what;
  }
}

TEST(TrustedProxy, LimitsCountEachForwardedClientOnItsOwn) {
  ServiceProcess s({"--trusted-proxy", "127.0.0.2", "--max-upload-keys-per-address", "1"});
  const std::string a = MakeBytes(1000, 1), b = MakeBytes(1000, 2), c = MakeBytes(1000, 3);
  auto prepare = [&](const std::string& source, const std::string& client, const std::string& name,
                     const std::string& bytes) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!client.empty()) headers.push_back("X-Forwarded-For: " + client);
    return RequestFrom(s, source, "POST", "/anonymous/prepare_put", headers, PrepareBody(name, bytes.size(), KeysOf(bytes)));
  };
  EXPECT_EQ(prepare("127.0.0.2", "203.0.113.5", "a", a), 200);
  EXPECT_EQ(prepare("127.0.0.2", "203.0.113.5", "b", b), 429);  // its one key is held
  EXPECT_EQ(prepare("127.0.0.2", "203.0.113.6", "b", b), 200);  // another client behind the same balancer
  // A stranger's forged header does not make it someone else.
  EXPECT_EQ(prepare("127.0.0.3", "198.51.100.1", "c", c), 200);
  EXPECT_EQ(prepare("127.0.0.3", "198.51.100.2", "c2", MakeBytes(1000, 4)), 429);
}

}  // namespace
}  // namespace chunkup::testing
