// Routes over the counting fake store: what a request costs the store, with
// no disk and no socket.
#include <gtest/gtest.h>

#include <regex>

#include "service/routes/routes.h"
#include "tests/service/store/fake_store.h"

namespace chunkup::testing {
namespace {

class RoutesOnFake : public ::testing::Test {
 protected:
  service::RouteContext Context() {
    return service::RouteContext{*m_fake.stores.metadata, *m_fake.stores.chunks, *m_fake.stores.lease, {}, "",
                                 m_publicUrl, m_hooks, nullptr, m_trustedProxies};
  }
  // A stored file of `chunks` chunks of 4 MiB (the bodies are one small
  // chunk repeated under every key but the first, enough to read byte 0).
  FileRecord AddFile(int64_t chunks) {
    const std::string body(size_t(service::kChunkSize), 'x');
    std::vector<std::string> keys(size_t(chunks), m_fake.chunks->Put(body));
    NewFile file;
    file.path = "big.bin";
    file.size = chunks * service::kChunkSize;
    file.keys = std::move(keys);
    FileRecord record;
    EXPECT_EQ(m_fake.metadata->AddFile(file, {}, &record), Status::kOk);
    return record;
  }
  // Serves GET target and reads the whole body the route provides.
  std::string Download(service::DownloadRoute& route, const std::string& target, const std::string& range,
                       httplib::Response& res) {
    httplib::Request req;
    req.path = target;
    if (!range.empty()) req.headers.emplace("Range", range);
    static const std::regex kPattern(R"(/f/([^/]+)(/[\s\S]*)?)");
    EXPECT_TRUE(std::regex_match(req.path, req.matches, kPattern));
    route.Get(req, res);
    std::string body = res.body;
    if (res.content_provider_) {
      httplib::DataSink sink;
      sink.write = [&](const char* data, size_t size) {
        body.append(data, size);
        return true;
      };
      size_t offset = 0;
      while (offset < res.content_length_ && res.content_provider_(offset, res.content_length_ - offset, sink))
        offset = body.size();
    }
    return body;
  }

  FakeStores m_fake;
  std::string m_publicUrl = "http://files.test";
  service::NoHooks m_hooks;
  service::TrustedProxies m_trustedProxies;
};

// A terabyte file has 262,144 keys: a download of a few bytes of it reads
// one window of them, not the list.
TEST_F(RoutesOnFake, AFewBytesOfAHugeFileReadAFewKeys) {
  const FileRecord file = AddFile(262144);
  service::RouteContext ctx = Context();
  service::DownloadRoute route(ctx);
  httplib::Response res;
  const std::string body = Download(route, "/f/" + file.linkId + "/big.bin", "bytes=0-0", res);
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(body, "x");
  EXPECT_LE(m_fake.counts.keysRead.load(), 1024);
  EXPECT_EQ(m_fake.counts.chunkReads.load(), 1);
  EXPECT_EQ(m_fake.counts.chunkSizes.load(), 1) << "only the chunk the range needs is checked";
}

// A file deleted (and its chunks collected) while it is sent: the body ends
// short of its length, which a client reports as a broken transfer.
TEST_F(RoutesOnFake, AFileGoneMidDownloadEndsItShort) {
  const FileRecord file = AddFile(3);
  service::RouteContext ctx = Context();
  service::DownloadRoute route(ctx);
  httplib::Request req;
  req.path = "/f/" + file.linkId + "/big.bin";
  static const std::regex kPattern(R"(/f/([^/]+)(/[\s\S]*)?)");
  ASSERT_TRUE(std::regex_match(req.path, req.matches, kPattern));
  httplib::Response res;
  route.Get(req, res);
  ASSERT_TRUE(res.content_provider_);
  EXPECT_EQ(res.content_length_, size_t(3 * service::kChunkSize));
  std::string body;
  httplib::DataSink sink;
  sink.write = [&](const char* data, size_t size) {
    body.append(data, size);
    return true;
  };
  ASSERT_TRUE(res.content_provider_(0, res.content_length_, sink));
  ASSERT_EQ(m_fake.metadata->DeleteFile(file.linkId), Status::kOk);
  m_fake.chunks->Remove(service::Sha1Key(std::string(size_t(service::kChunkSize), 'x')), nullptr);
  size_t offset = body.size();
  while (offset < res.content_length_ && res.content_provider_(offset, res.content_length_ - offset, sink))
    offset = body.size();
  EXPECT_LT(body.size(), res.content_length_);
}

}  // namespace
}  // namespace chunkup::testing
