// The S3 chunk store where a real store cannot be made to misbehave on
// demand: odd and hostile list answers, a store that is down, refuses or
// answers 5xx, short ranges, an endless listing; and what the service answers
// its clients then. No engine needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>

#include "service/store/s3/s3.h"
#include "service/store/s3/s3_location.h"
#include "service/store/s3/s3_xml.h"
#include "service/text/chunk_key.h"
#include "tests/service/service_test_util.h"
#include "tests/service/store/scripted_s3.h"
#include "tests/support/loopback_port.h"

namespace chunkup::testing {
namespace {

using service::store::ChunkStore;
using service::store::ChunkWriter;
using service::store::ListPage;
using service::store::ParseListPage;
using service::store::Status;

std::string Listing(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
         inner + "</ListBucketResult>";
}

TEST(S3ListAnswer, ReadsNamesAndTheTokenAndRefusesWhatItCannotTrust) {
  const struct Case {
    const char* what;
    std::string xml;
    bool ok;
    std::vector<std::string> names;
    bool truncated;
    std::string token;
  } cases[] = {
      {"an empty bucket", Listing("<IsTruncated>false</IsTruncated><KeyCount>0</KeyCount>"), true, {}, false, ""},
      {"two names, more to come",
       Listing("<Contents><Key>p/a</Key><Size>3</Size></Contents><Contents><Key>p/b</Key></Contents>"
               "<IsTruncated>true</IsTruncated><NextContinuationToken>1/x+y=</NextContinuationToken>"),
       true, {"p/a", "p/b"}, true, "1/x+y="},
      {"entities and character references",
       Listing("<Contents><Key>a&amp;b&lt;&#x41;&#66;&quot;</Key></Contents>"), true, {"a&b<AB\""}, false, ""},
      {"attributes and white space in tags",
       Listing("<Contents >\n<Key>k</Key>\n</Contents>\r\n<IsTruncated>false</IsTruncated >"), true, {"k"}, false,
       ""},
      {"a self-closed key is an empty name", Listing("<Contents><Key/></Contents>"), true, {""}, false, ""},
      {"elements named like ours are not ours", Listing("<ContentsX><Key>no</Key></ContentsX><KeyMarker>m</KeyMarker>"),
       true, {}, false, ""},
      {"not a listing", "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code></Error>", false, {}, false, ""},
      {"empty text", "", false, {}, false, ""},
      {"cut off inside an entry", Listing("<Contents><Key>a</Key></Contents><Contents><Key>b</Key>").substr(0, 120),
       false, {}, false, ""},
      {"an entry without a name", Listing("<Contents><Size>1</Size></Contents>"), false, {}, false, ""},
      {"an unknown entity", Listing("<Contents><Key>a&nbsp;</Key></Contents>"), false, {}, false, ""},
      {"an entity never closed", Listing("<Contents><Key>a&amp</Key></Contents>"), false, {}, false, ""},
      {"a reference to nothing", Listing("<Contents><Key>&#0;</Key></Contents>"), false, {}, false, ""},
      {"a reference past Unicode", Listing("<Contents><Key>&#x110000;</Key></Contents>"), false, {}, false, ""},
      {"a surrogate", Listing("<Contents><Key>&#xD800;</Key></Contents>"), false, {}, false, ""},
      {"markup inside a name", Listing("<Contents><Key>a<b/></Key></Contents>"), false, {}, false, ""},
      {"a name of 4 KiB", Listing("<Contents><Key>" + std::string(4096, 'a') + "</Key></Contents>"), false, {}, false,
       ""},
      {"truncated without a token", Listing("<IsTruncated>true</IsTruncated>"), false, {}, false, ""},
      {"truncated with an empty token",
       Listing("<IsTruncated>true</IsTruncated><NextContinuationToken></NextContinuationToken>"), false, {}, false,
       ""},
      {"truncated neither true nor false", Listing("<IsTruncated>yes</IsTruncated>"), false, {}, false, ""},
      {"an unclosed result", "<ListBucketResult><Contents><Key>a</Key></Contents>", false, {}, false, ""},
  };
  for (const auto& c : cases) {
    ListPage page;
    std::string error;
    const bool ok = ParseListPage(c.xml, &page, &error);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << error;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(page.names, c.names) << c.what;
    EXPECT_EQ(page.truncated, c.truncated) << c.what;
    EXPECT_EQ(page.nextToken, c.token) << c.what;
  }
  std::string many;
  for (int i = 0; i < 10001; ++i) many += "<Contents><Key>k</Key></Contents>";
  ListPage page;
  std::string error;
  EXPECT_FALSE(ParseListPage(Listing(many), &page, &error)) << "more names than a page holds";
}

TEST(S3Url, TakesWhatNamesAStoreAndNothingElse) {
  const struct Case {
    const char* url;
    bool ok;
    const char* endpoint;
    const char* bucket;
    const char* prefix;
  } cases[] = {
      {"s3:http://127.0.0.1:7480/chunkup", true, "http://127.0.0.1:7480", "chunkup", ""},
      {"s3:https://s3.example.com/my.bucket-1/a/b/", true, "https://s3.example.com", "my.bucket-1", "a/b/"},
      {"s3:http://[::1]:9000/bucket/p", true, "http://[::1]:9000", "bucket", "p/"},
      {"http://127.0.0.1/chunkup", false, "", "", ""},
      {"s3:ftp://host/bucket", false, "", "", ""},
      {"s3:http://host", false, "", "", ""},
      {"s3:http://host/", false, "", "", ""},
      {"s3:http://host/Bucket", false, "", "", ""},
      {"s3:http://host/ab", false, "", "", ""},
      {"s3:http://host/-bucket", false, "", "", ""},
      {"s3:http://host:0/bucket", false, "", "", ""},
      {"s3:http://host:65536/bucket", false, "", "", ""},
      {"s3:http://host:12x/bucket", false, "", "", ""},
      {"s3:http://user:pw@host/bucket", false, "", "", ""},
      {"s3:http://host/bucket?x=1", false, "", "", ""},
      {"s3:http://host/bucket/a//b", false, "", "", ""},
      {"s3:http://host/bucket/a/../b", false, "", "", ""},
      {"s3:http://host/bucket/a%2Fb", false, "", "", ""},
      {"s3:http://host/bucket/a b", false, "", "", ""},
      {"s3:http://ho st/bucket", false, "", "", ""},
  };
  for (const auto& c : cases) {
    service::store::S3Location location;
    std::string error;
    EXPECT_EQ(service::store::ParseS3Url(c.url, &location, &error), c.ok) << c.url << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.url), std::string::npos) << "the message names the URL: " << error;
      continue;
    }
    EXPECT_EQ(location.endpoint, c.endpoint) << c.url;
    EXPECT_EQ(location.bucket, c.bucket) << c.url;
    EXPECT_EQ(location.prefix, c.prefix) << c.url;
  }
}

class S3Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("AWS_ACCESS_KEY_ID", "test:key", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);
  }
  // A store on the scripted server (its probe answered 200).
  std::unique_ptr<ChunkStore> Open(ScriptedS3& server) {
    std::unique_ptr<ChunkStore> chunks;
    std::string error;
    EXPECT_TRUE(service::store::OpenS3Chunks(server.Url(), &chunks, &error)) << error;
    return chunks;
  }
  static Status Store(ChunkStore& chunks, const std::string& body) {
    std::unique_ptr<ChunkWriter> writer;
    if (const Status s = chunks.Begin(&writer); s != Status::kOk) return s;
    if (const Status s = writer->Write(body.data(), body.size()); s != Status::kOk) return s;
    return writer->Finish();
  }
};

// The bucket answers when the service starts (the probe), and then the store
// goes wrong in one way: no call reports success, and none reports "not
// held" when the store could not say.
TEST_F(S3Faults, AStoreThatFailsNeverReadsAsSuccessOrAsNotHeld) {
  const struct Case {
    const char* what;
    std::string answer;
    Status head = Status::kFailed;  // what a HEAD (size, and the size a removal reports) gives
  } cases[] = {
      {"500", ScriptedS3::Error(500, "InternalError")},
      {"503 slow down", ScriptedS3::Error(503, "SlowDown")},
      {"403 access denied", ScriptedS3::Error(403, "AccessDenied")},
      // A HEAD answer has no body to tell a missing bucket from a missing
      // object; the calls with one still fail.
      {"404 no such bucket", ScriptedS3::Error(404, "NoSuchBucket"), Status::kNotFound},
      {"400 garbage", ScriptedS3::Answer(400, "<<<not xml")},
      {"302 elsewhere", ScriptedS3::Answer(302, "", "Location: http://127.0.0.1:1/\r\n")},
      {"closed unanswered", ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"},
  };
  const std::string key = service::Sha1Key("body");
  for (const auto& c : cases) {
    bool probed = false;
    ScriptedS3 server([&](const ScriptedRequest& r) {
      if (!probed && r.method == "HEAD" && r.target == "/bucket") {
        probed = true;
        return ScriptedS3::Answer(200);
      }
      return c.answer;
    });
    auto chunks = Open(server);
    ASSERT_TRUE(chunks) << c.what;
    int64_t size = 0;
    std::string out;
    EXPECT_EQ(chunks->Size(key, &size), c.head) << c.what;
    EXPECT_EQ(chunks->Read(key, 0, 4, &out), Status::kFailed) << c.what;
    EXPECT_EQ(Store(*chunks, "body"), Status::kFailed) << c.what;
    EXPECT_EQ(chunks->List([](const std::vector<std::string>&) { return true; }), Status::kFailed) << c.what;
    EXPECT_EQ(chunks->Remove(key, &size), c.head) << c.what;
    EXPECT_TRUE(chunks->RoomForNewData()) << c.what << ": a failure is not a full store";
  }
}

TEST_F(S3Faults, AStoreThatIsDownOrRefusesTheKeysIsNotOpened) {
  std::unique_ptr<ChunkStore> chunks;
  std::string error;
  EXPECT_FALSE(service::store::OpenS3Chunks("s3:http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/bucket",
                                            &chunks, &error));
  EXPECT_NE(error.find("cannot reach"), std::string::npos) << error;
  ScriptedS3 refusing([](const ScriptedRequest&) { return ScriptedS3::Error(403, "SignatureDoesNotMatch"); });
  EXPECT_FALSE(service::store::OpenS3Chunks(refusing.Url(), &chunks, &error));
  EXPECT_NE(error.find("AWS_SECRET_ACCESS_KEY"), std::string::npos) << error;
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  EXPECT_FALSE(service::store::OpenS3Chunks(refusing.Url(), &chunks, &error));
  EXPECT_NE(error.find("AWS_SECRET_ACCESS_KEY"), std::string::npos) << error;
  EXPECT_EQ(refusing.Requests().size(), 1u) << "without keys nothing is sent";
}

// The key goes as the user name and the secret as the password, never as
// "user:secret" split at the first colon; requests are signed SigV4 for the
// region, with the body's SHA-256.
TEST_F(S3Faults, RequestsAreSignedWithTheKeyAsGivenAndTheBodysDigest) {
  ::setenv("AWS_REGION", "eu-test-1", 1);
  ScriptedS3 server([](const ScriptedRequest&) { return ScriptedS3::Answer(200); });
  auto chunks = Open(server);
  ::unsetenv("AWS_REGION");
  ASSERT_TRUE(chunks);
  ASSERT_EQ(Store(*chunks, "abc"), Status::kOk);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const ScriptedRequest& put = requests[1];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/bucket/chunks/" + service::KeyToHex(service::Sha1Key("abc")));
  EXPECT_EQ(put.body, "abc");
  EXPECT_NE(put.head.find("Credential=test:key/"), std::string::npos) << put.head;
  EXPECT_NE(put.head.find("/eu-test-1/s3/aws4_request"), std::string::npos) << put.head;
  EXPECT_NE(put.head.find("x-amz-content-sha256: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
            std::string::npos)
      << put.head;
}

TEST_F(S3Faults, AFullStoreSaysSoAndNewDataWaits) {
  for (const std::string& answer : {ScriptedS3::Error(507, "InsufficientStorage"), ScriptedS3::Error(403, "QuotaExceeded")}) {
    ScriptedS3 server([&](const ScriptedRequest& r) { return r.method == "PUT" ? answer : ScriptedS3::Answer(200); });
    auto chunks = Open(server);
    ASSERT_TRUE(chunks);
    EXPECT_TRUE(chunks->RoomForNewData());
    EXPECT_EQ(Store(*chunks, "body"), Status::kFull) << answer;
    EXPECT_FALSE(chunks->RoomForNewData()) << answer;
  }
}

// A range answered with the wrong number of bytes is no read: a download
// must not send a chunk's bytes short or padded.
TEST_F(S3Faults, ARangeAnsweredShortOrLongIsNoRead) {
  const struct Case {
    const char* what;
    std::string answer;
  } cases[] = {
      {"206 short", ScriptedS3::Answer(206, "abc")},
      {"206 longer than the range asked", ScriptedS3::Answer(206, std::string((1 << 20) + 1, 'x'))},
      {"200 with the whole object", ScriptedS3::Answer(200, "0123456789")},
      {"416", ScriptedS3::Answer(416)},
      {"404 with a long page", ScriptedS3::Answer(404, std::string(8 << 20, 'x'))},
  };
  for (const auto& c : cases) {
    ScriptedS3 server([&](const ScriptedRequest& r) { return r.method == "GET" ? c.answer : ScriptedS3::Answer(200); });
    auto chunks = Open(server);
    ASSERT_TRUE(chunks);
    std::string out;
    EXPECT_EQ(chunks->Read(service::Sha1Key("x"), 2, 4, &out), Status::kFailed) << c.what;
    const auto requests = server.Requests();
    EXPECT_NE(requests.back().head.find("Range: bytes=2-1048577"), std::string::npos) << requests.back().head;
  }
}

// The front reads a download 64 KiB at a time: a chunk is fetched in a few
// windows, not one request per piece, and the pieces join up byte for byte
// across the windows' edges.
TEST_F(S3Faults, ADownloadReadInSmallPiecesAsksTheStoreForWindows) {
  const std::string object = MakeBytes(3 * (1 << 20) + 12345, 3);
  ScriptedS3 server([&](const ScriptedRequest& r) {
    const size_t at = r.head.find("Range: bytes=");
    if (r.method != "GET" || at == std::string::npos) return ScriptedS3::Answer(200);
    size_t first = 0, last = 0;
    std::sscanf(r.head.c_str() + at, "Range: bytes=%zu-%zu", &first, &last);
    last = std::min(last, object.size() - 1);
    return ScriptedS3::Answer(206, object.substr(first, last - first + 1));
  });
  auto chunks = Open(server);
  ASSERT_TRUE(chunks);
  const std::string key = service::Sha1Key(object);
  std::string read;
  for (size_t offset = 0; offset < object.size();) {
    const size_t take = std::min<size_t>(65536 + 7, object.size() - offset);
    std::string piece;
    ASSERT_EQ(chunks->Read(key, int64_t(offset), int64_t(take), &piece), Status::kOk) << offset;
    read += piece;
    offset += take;
  }
  EXPECT_TRUE(read == object);
  const size_t gets = server.Requests().size() - 1;
  EXPECT_LE(gets, 5u) << "one request per 1 MiB window or so, not per 64 KiB piece";
}

// A listing that pages for ever (the same page again, or empty pages with
// ever new tokens) ends with a failure, and only names in the store's own
// layout come out.
TEST_F(S3Faults, AListingThatNeverEndsFailsAndForeignNamesAreSkipped) {
  std::vector<std::string> names = {"chunks/" + service::KeyToHex(service::Sha1Key("one")), "chunks/not-hex",
                                    "other/" + service::KeyToHex(service::Sha1Key("two")),
                                    "chunks/" + std::string(40, 'G')};
  std::sort(names.begin(), names.end());  // as every S3 store lists
  std::string contents;
  for (const auto& name : names) contents += "<Contents><Key>" + name + "</Key></Contents>";
  const std::string page =
      Listing(contents + "<IsTruncated>true</IsTruncated><NextContinuationToken>same</NextContinuationToken>");
  ScriptedS3 server([&](const ScriptedRequest& r) {
    return r.method == "GET" ? ScriptedS3::Answer(200, page) : ScriptedS3::Answer(200);
  });
  auto chunks = Open(server);
  ASSERT_TRUE(chunks);
  std::set<std::string> listed;
  EXPECT_EQ(chunks->List([&](const std::vector<std::string>& keys) {
    listed.insert(keys.begin(), keys.end());
    return true;
  }), Status::kFailed);
  EXPECT_EQ(listed, std::set<std::string>{service::Sha1Key("one")});
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u) << "the probe, the first page, the page of the token; not a third";
  EXPECT_EQ(requests[1].target, "/bucket?list-type=2&max-keys=1000&prefix=chunks%2F");
  EXPECT_EQ(requests[2].target, "/bucket?continuation-token=same&list-type=2&max-keys=1000&prefix=chunks%2F");

  std::atomic<int> pages{0};
  ScriptedS3 empty([&](const ScriptedRequest& r) {
    if (r.method != "GET") return ScriptedS3::Answer(200);
    return ScriptedS3::Answer(200, Listing("<IsTruncated>true</IsTruncated><NextContinuationToken>t" +
                                           std::to_string(++pages) + "</NextContinuationToken>"));
  });
  chunks = Open(empty);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->List([](const std::vector<std::string>&) { return true; }), Status::kFailed);
  EXPECT_LE(pages.load(), 20);
}

// The service on a store that fails: clients get 503 (worth a retry) and
// nothing is recorded as stored; on a full store, 507.
TEST_F(S3Faults, TheServiceAnswers503WhenTheStoreFailsAnd507WhenItIsFull) {
  std::atomic<int> putStatus{503};
  std::atomic<int> headStatus{404};
  ScriptedS3 server([&](const ScriptedRequest& r) {
    if (r.target == "/bucket") return ScriptedS3::Answer(200);
    if (r.method == "HEAD") return ScriptedS3::Answer(headStatus);
    if (r.method == "PUT") return ScriptedS3::Error(putStatus, putStatus == 507 ? "InsufficientStorage" : "SlowDown");
    return ScriptedS3::Answer(500);
  });
  ServiceProcess service({"--chunks", server.Url()});
  const std::string bytes = MakeBytes(1000, 7);
  Exchange prepared = Prepare(service, "a.bin", bytes);
  ASSERT_EQ(prepared.status, 200) << prepared.reply;
  ASSERT_EQ(prepared.reply["required"].size(), 1u);
  const std::string chunkUrl = prepared.reply["required"][0]["url"].asString();
  long status = 0;
  service.Put(chunkUrl, bytes, &status);
  EXPECT_EQ(status, 503) << "the store refused the PUT";
  EXPECT_EQ(Commit(service, "a.bin", bytes).status, 400) << "nothing was stored";
  headStatus = 500;
  EXPECT_EQ(Prepare(service, "a.bin", bytes).status, 503) << "the store cannot say what it holds";
  EXPECT_EQ(Commit(service, "a.bin", bytes).status, 503);
  headStatus = 404;
  putStatus = 507;
  service.Put(chunkUrl, bytes, &status);
  EXPECT_EQ(status, 507);
  EXPECT_EQ(Prepare(service, "b.bin", MakeBytes(10, 8)).status, 507) << "new data waits while the store is full";
}

}  // namespace
}  // namespace chunkup::testing
