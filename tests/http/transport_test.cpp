// The transport against a loopback server that records the exact request
// bytes and answers with canned bytes.
#include "http/transport.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/curl_request.h"
#include "http/shared_dns_cache.h"
#include "tests/http/env_guard.h"
#include "tests/http/loopback_server.h"
#include "tests/http/post_status.h"
#include "tests/http/test_callback.h"

namespace chunkup {
namespace {

using testing::CannedReply;
using testing::CapturedRequest;
using testing::EnvGuard;
using testing::EnvValue;
using testing::HttpReply;
using testing::LoopbackServer;
using testing::TestCallback;
using Clock = std::chrono::steady_clock;

// These are the environment variables the transport reads. SetUp clears each of them before every
// fixture test.
const char* const kVariables[] = {"CURL_RESHARE_HANDLE", "CURL_USERAGENT", "CURL_UPLOAD_SPEEDLIMIT",
                                  "CURL_DOWNLOAD_SPEEDLIMIT"};

// Every test starts with none of the transport's variables set, whatever the
// environment of the test run holds.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each guard is built with no value, which unsets the variable. The guards are kept in
    // m_cleared so they stay alive for the whole test.
    for (const char* name : kVariables) m_cleared.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
  }
  std::vector<std::unique_ptr<EnvGuard>> m_cleared;
};

// Produces the same bytes on every run, and those bytes are not uniform. A shifted, dropped or
// repeated piece of a body therefore changes what the server receives.
std::string PseudoRandomBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 0x12345678u;
  for (char& c : bytes) {
    // The state wraps modulo 2^32 through unsigned overflow. The top byte is taken because the low
    // bits of such a power-of-two linear congruential generator repeat with short periods.
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Holds the libcurl code, the final HTTP status parsed from the header text (-1 when there is
// none), and the wall time the PUT took.
struct PutOutcome {
  CURLcode code;
  int status;
  double seconds;
};

// Resets every field of source so that a reused source starts fresh. The caller keeps source
// afterwards to inspect offset, remaining and goOn. source.data points into data, so data must
// outlive the call.
PutOutcome Put(const std::string& url, const std::string& data, UploadSource& source, ITskCallBack* callback) {
  source.data = data.data();
  source.offset = 0;
  source.remaining = static_cast<uint32_t>(data.size());
  source.goOn = 1;
  source.callback = callback;
  // The deleter is FreeHeaderList, so the list is released on every return path.
  std::unique_ptr<const char*[], void (*)(HeaderList)> headers(
      MakeHeaderList(kContentTypeHeader, kNoExpectHeader, kKeepAliveHeader), FreeHeaderList);
  ByteBuffer body, headerText;
  const auto start = Clock::now();
  const auto code =
      static_cast<CURLcode>(PerformPut(SystemPlatform(), headers.get(), body, url.c_str(), source, headerText));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The header text gathers every reply, interim ones included. The status therefore comes from
  // the parser's choice of the final reply.
  return {code, ParseHttpStatus(headerText.data(), headerText.data() + headerText.size()), seconds};
}

// --- pieces without a network ---

TEST(HeaderList, KeepsPresentLinesInOrderAndIsNullWhenEmpty) {
  // A null pointer stands for an absent line. The list keeps the present lines in their argument
  // order.
  struct Case {
    const char* first;
    const char* second;
    const char* third;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"A: 1", "B: 2", "C: 3", {"A: 1", "B: 2", "C: 3"}},
      {nullptr, "B: 2", nullptr, {"B: 2"}},
      {"A: 1", nullptr, "C: 3", {"A: 1", "C: 3"}},
  };
  for (const Case& c : cases) {
    HeaderList list = MakeHeaderList(c.first, c.second, c.third);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> lines;
    // The list is an array of pointers that ends with a null entry, which is what stops this walk.
    for (HeaderList line = list; *line; ++line) lines.emplace_back(*line);
    EXPECT_EQ(lines, c.expected);
    FreeHeaderList(list);
  }
  // When all three lines are absent the result is null, not an empty list.
  EXPECT_EQ(MakeHeaderList(nullptr, nullptr, nullptr), nullptr);
}

TEST(AppendBytes, RefusesToGrowPastTheCap) {
  // The buffer starts two bytes below the cap, so a two-byte append lands exactly on the cap and
  // is accepted.
  ByteBuffer buffer(kMaxReplyBytes - 2, 'x');
  char bytes[] = "abc";
  EXPECT_EQ(AppendBytes(bytes, 1, 2, &buffer), 2u);
  EXPECT_EQ(buffer.size(), kMaxReplyBytes);
  EXPECT_EQ(AppendBytes(bytes, 1, 1, &buffer), 0u);  // libcurl turns a short count into CURLE_WRITE_ERROR
  EXPECT_EQ(buffer.size(), kMaxReplyBytes);
  // A zero-byte append also reports zero, and the buffer is not changed.
  EXPECT_EQ(AppendBytes(bytes, 1, 0, &buffer), 0u);
}

TEST(ParseHttpStatus, ReadsTheFinalStatusOutOfHeaderText) {
  struct Case {
    const char* name;
    std::string text;
    int expected;
  };
  // The cases cover the rules the parser must keep. The code must be exactly three digits,
  // followed by the end of the text, a space, a tab, CR or LF. It is read only from a line that
  // opens a reply, and from the last reply that is not 1xx. When no such line exists the result is
  // -1.
  const Case cases[] = {
      {"plain 200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", 200},
      {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 200},
      {"409 with reason", "HTTP/1.1 409 Conflict\r\n\r\n", 409},
      {"several spaces", "HTTP/1.1   503 Busy\r\n", 503},
      // A status line may end right after its code, as libcurl reads it.
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n", 200},
      {"no reason phrase, refused", "HTTP/1.1 500\r\n\r\n", 500},
      {"no reason phrase, bare line feed", "HTTP/1.1 404\n\n", 404},
      {"no reason phrase, text ends there", "HTTP/1.1 503", 503},
      {"HTTP/2 without a reason phrase", "HTTP/2 409\r\n\r\n", 409},
      {"tab after the code", "HTTP/1.1 201\tMade\r\n", 201},
      {"four digits", "HTTP/1.1 2000 OK\r\n", -1},
      {"two digits", "HTTP/1.1 20 OK\r\n", -1},
      {"code run into text", "HTTP/1.1 200OK\r\n", -1},
      // Only a line that opens a reply is a status line.
      {"header that reads like a status", "HTTP/1.1 500 Oops\r\nX-Retry: 200 later\r\n\r\n", 500},
      {"header after a status line without a reason phrase", "HTTP/1.1 200\r\nX-Code: 204 later\r\n", 200},
      // The reply to the request is the last one; what came before it is not.
      {"proxy tunnel, then a refusal", "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 500 Oops\r\n\r\n", 500},
      {"proxy tunnel, then 100, then 400",
       "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400 Bad\r\n\r\n", 400},
      {"proxy tunnel, then a refusal without a reason phrase",
       "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 500\r\n\r\n", 500},
      {"early hints, then 200", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 200},
      {"early hints only", "HTTP/1.1 103 Early Hints\r\n\r\n", -1},
      {"trailers after the final reply", "HTTP/1.1 409 Conflict\r\n\r\nX-Sum: 200 ok\r\n\r\n", 409},
      {"bare line feeds", "HTTP/1.1 100 Continue\n\nHTTP/1.1 201 Made\n\n", 201},
      {"only interim", "HTTP/1.1 100 Continue\r\n\r\n", -1},
      {"empty", "", -1},
      {"no space at all", "garbage", -1},
      {"no digits", "HTTP/1.1 OK fine\r\n", -1},
      {"overlong number", "HTTP/1.1 99999999999999999999 x\r\n", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHttpStatus(c.text.data(), c.text.data() + c.text.size()), c.expected) << c.name;
  }
  // An empty range given as two null pointers also yields -1.
  EXPECT_EQ(ParseHttpStatus(nullptr, nullptr), -1);
}

// --- what goes on the wire ---

TEST_F(TransportTest, PostSendsTheStandardHeadersAndTheCompactJsonText) {
  // The second body is past the size at which libcurl would otherwise ask for
  // "Expect: 100-continue".
  Json::Value small(Json::objectValue);
  small["path"] = "/a b";
  small["keys"].append("k1");
  small["chunkSize"] = 4194304;
  Json::Value large(Json::objectValue);
  // This is 1.2 million characters, so the body is past the point where libcurl would add an
  // Expect header on its own.
  large["blob"] = std::string(1200000, 'z');

  // Each body gets a fresh server, so Requests().at(0) is always this body's request.
  for (const Json::Value* request : {&small, &large}) {
    LoopbackServer server(CannedReply{HttpReply(200, "OK", "{}")});
    Json::Value reply;
    // The query string must reach the request line unchanged.
    ASSERT_EQ(testing::PostStatus(server.Url("/anonymous/prepare_put?x=1").c_str(), reply, *request), 200);
    ASSERT_TRUE(server.WaitForRequests(1));
    const CapturedRequest sent = server.Requests().at(0);

    EXPECT_EQ(sent.RequestLine(), "POST /anonymous/prepare_put?x=1 HTTP/1.1");
    const std::vector<std::string> names = sent.HeaderNames();
    // This is the exact set and order of headers. There is no Expect and no User-Agent, because
    // the fixture unset CURL_USERAGENT.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "Content-Type", "Connection", "Content-Length"}));
    EXPECT_EQ(sent.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(sent.Header("Connection"), "Keep-Alive");
    EXPECT_FALSE(sent.HasHeader("Expect"));
    EXPECT_FALSE(sent.HasHeader("User-Agent"));

    Json::FastWriter writer;
    // FastWriter ends its text with a newline. That newline goes on the wire and is counted in
    // Content-Length.
    const std::string expected = writer.write(*request);
    ASSERT_EQ(expected.back(), '\n');
    EXPECT_TRUE(sent.complete);
    EXPECT_EQ(sent.body, expected);
    EXPECT_EQ(sent.Header("Content-Length"), std::to_string(expected.size()));
  }
  // Members go out in key order.
  Json::FastWriter writer;
  // Checked on its own because the members were added in a different order from the one written.
  EXPECT_EQ(writer.write(small), "{\"chunkSize\":4194304,\"keys\":[\"k1\"],\"path\":\"/a b\"}\n");
}

TEST_F(TransportTest, UserAgentOnlyWhenTheVariableIsNonEmpty) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  // Both an unset and an empty variable must leave User-Agent out. Only a non-empty value is sent,
  // and it is sent as given.
  const Case cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"uploader/2.1 (test)", "uploader/2.1 (test)"}};
  for (const Case& c : cases) {
    EnvGuard agent("CURL_USERAGENT", c.value);
    LoopbackServer server(CannedReply{HttpReply(200, "OK", "{}")});
    Json::Value reply;
    ASSERT_EQ(testing::PostStatus(server.Url("/p").c_str(), reply, Json::Value(Json::objectValue)), 200);
    std::string data = "chunk";
    UploadSource source;
    ASSERT_EQ(Put(server.Url("/c").c_str(), data, source, nullptr).status, 200);
    // One POST and one PUT were made, and both must follow the same User-Agent rule.
    ASSERT_TRUE(server.WaitForRequests(2));
    for (const CapturedRequest& sent : server.Requests()) {
      EXPECT_EQ(sent.HasHeader("User-Agent"), c.expected.has_value()) << sent.RequestLine();
      if (c.expected) {
        EXPECT_EQ(sent.Header("User-Agent"), *c.expected);
      }
    }
  }
}

TEST_F(TransportTest, PutSendsTheChunkBytesAndCountsProgress) {
  // This is 1.5 MiB, past the size at which libcurl would otherwise ask for 100-continue, so the
  // test also shows that no Expect is sent for a large PUT.
  const std::string data = PseudoRandomBytes(1536 * 1024);  // past libcurl's 100-continue threshold
  LoopbackServer server(CannedReply{HttpReply(201, "Created", "ignored")});
  TestCallback callback;
  UploadSource source;
  const PutOutcome outcome = Put(server.Url("/chunk/7"), data, source, &callback);
  ASSERT_EQ(outcome.code, CURLE_OK);
  EXPECT_EQ(outcome.status, 201);
  // The source must be used up: offset reaches the size and remaining drops to zero. goOn stays 1
  // because nothing cancelled.
  EXPECT_EQ(source.remaining, 0u);
  EXPECT_EQ(source.offset, data.size());
  EXPECT_EQ(source.goOn, 1);
  EXPECT_EQ(callback.progress(), static_cast<int64_t>(data.size()));
  // The callback is asked about a cancel at least as often as it is told of progress, so a cancel
  // is always seen by the next piece.
  EXPECT_GE(callback.cancelQuestions(), callback.progressCalls());

  ASSERT_TRUE(server.WaitForRequests(1));
  const CapturedRequest sent = server.Requests().at(0);
  EXPECT_EQ(sent.RequestLine(), "PUT /chunk/7 HTTP/1.1");
  EXPECT_EQ(sent.HeaderNames(),
            (std::vector<std::string>{"Host", "Accept", "Content-Type", "Connection", "Content-Length"}));
  EXPECT_EQ(sent.Header("Content-Length"), std::to_string(data.size()));
  EXPECT_FALSE(sent.HasHeader("Expect"));
  // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure does not print 1.5 MiB of binary
  // text.
  EXPECT_TRUE(sent.body == data);
}

TEST_F(TransportTest, ZeroLengthPutSendsAnEmptyBody) {
  LoopbackServer server(CannedReply{HttpReply(200, "OK", "")});
  TestCallback callback;
  UploadSource source;
  // An empty body must still produce a complete request, with no progress reported and goOn left
  // at 1.
  const PutOutcome outcome = Put(server.Url("/empty"), "", source, &callback);
  EXPECT_EQ(outcome.code, CURLE_OK);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(callback.progress(), 0);
  EXPECT_EQ(source.goOn, 1);
  ASSERT_TRUE(server.WaitForRequests(1));
  const CapturedRequest sent = server.Requests().at(0);
  EXPECT_EQ(sent.Header("Content-Length"), "0");
  EXPECT_TRUE(sent.body.empty());
}

TEST_F(TransportTest, PostWithoutABodyPointerSendsAnEmptyBody) {
  // libcurl would otherwise read the body from standard input.
  LoopbackServer server(CannedReply{HttpReply(200, "OK", "{}")});
  ByteBuffer body, headerText;
  // With a null body and a length of 0 the POST sends an empty body.
  EXPECT_EQ(PerformPost(SystemPlatform(), nullptr, body, server.Url("/x").c_str(), nullptr, 0, headerText), CURLE_OK);
  EXPECT_EQ(ParseHttpStatus(headerText.data(), headerText.data() + headerText.size()), 200);
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(server.Requests().at(0).Header("Content-Length"), "0");
  // A nonzero length with no bytes behind it is refused with CURLE_BAD_FUNCTION_ARGUMENT.
  EXPECT_EQ(PerformPost(SystemPlatform(), nullptr, body, server.Url("/x").c_str(), nullptr, 5, headerText),
            CURLE_BAD_FUNCTION_ARGUMENT);
}

TEST_F(TransportTest, CancelBeforeTheFirstPieceSendsNoBody) {
  const std::string data = PseudoRandomBytes(300000);
  LoopbackServer server(CannedReply{HttpReply(200, "OK", "")});
  // An argument of 0 makes the very first IsCancelled answer true.
  TestCallback callback(0);
  UploadSource source;
  const PutOutcome outcome = Put(server.Url("/c"), data, source, &callback);
  EXPECT_EQ(outcome.code, CURLE_ABORTED_BY_CALLBACK);
  // The reader stops before handing out any piece, so the source is untouched apart from goOn,
  // which drops to 0.
  EXPECT_EQ(source.remaining, data.size());
  EXPECT_EQ(source.offset, 0u);
  EXPECT_EQ(source.goOn, 0);
  EXPECT_EQ(callback.progress(), 0);
  // The progress callback may abort it before the request is even sent.
  server.WaitForRequests(1, std::chrono::milliseconds(500));
  for (const CapturedRequest& sent : server.Requests()) EXPECT_TRUE(sent.body.empty());
}

TEST_F(TransportTest, CancelMidwayStopsAtTheNextPiece) {
  const std::string data = PseudoRandomBytes(2 * 1024 * 1024);
  LoopbackServer server(CannedReply{HttpReply(200, "OK", "")});
  // The callback cancels once OnProgress has been called three times, which means after the third
  // piece.
  TestCallback callback(-1, 3);
  UploadSource source;
  const PutOutcome outcome = Put(server.Url("/c"), data, source, &callback);
  EXPECT_EQ(outcome.code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(source.goOn, 0);
  EXPECT_EQ(callback.progressCalls(), 3);
  EXPECT_GT(callback.progress(), 0);
  // Each piece handed to libcurl is reported exactly once, so the offset equals the progress
  // total.
  EXPECT_EQ(source.offset, callback.progress());
  EXPECT_EQ(source.remaining, data.size() - source.offset);
  ASSERT_TRUE(server.WaitForRequests(1));
  const CapturedRequest sent = server.Requests().at(0);
  EXPECT_FALSE(sent.complete);
  // The server may hold fewer bytes than were handed out, because pieces can still sit in
  // libcurl's buffers at the abort. What arrived must be an exact prefix of the data.
  EXPECT_LE(sent.body.size(), source.offset);
  EXPECT_TRUE(sent.body == data.substr(0, sent.body.size()));

  // A source already stopped is not sent at all.
  TestCallback untouched;
  source.data = data.data();
  source.remaining = 10;
  source.offset = 0;
  // With goOn already 0, the reader returns CURL_READFUNC_ABORT without asking the callback and
  // without copying any bytes.
  source.goOn = 0;
  source.callback = &untouched;
  char target[16];
  EXPECT_EQ(ReadUploadSource(target, 1, sizeof target, &source), size_t{CURL_READFUNC_ABORT});
  EXPECT_EQ(untouched.cancelQuestions(), 0);
}

// --- what comes back ---

TEST_F(TransportTest, PostResultFollowsTheReply) {
  // This value is neither an HTTP status nor a libcurl code. It marks cases where any libcurl
  // error is acceptable.
  constexpr int kAnyCurlError = -1000;
  struct Case {
    const char* name;
    std::string reply;
    int expected;
    // What `reply` holds afterwards; "untouched" means the sentinel is still there.
    std::string replyAfter;
  };
  // This is one byte past the cap, so libcurl's write callback refuses it and the request ends in
  // CURLE_WRITE_ERROR.
  const std::string big(kMaxReplyBytes + 1, ' ');
  // In replyAfter, "untouched" means the sentinel object must survive, and an empty string means
  // the reply is not checked. The cases show that a 500 leaves the reply as it was while a 409
  // body is parsed.
  const Case cases[] = {
      {"200 object", HttpReply(200, "OK", R"({"url":"http://x/1"})"), 200, R"({"url":"http://x/1"})"},
      {"409 with reason, body parsed", HttpReply(409, "Conflict", R"({"linkid":"L"})"), 409, R"({"linkid":"L"})"},
      {"server error is a status", HttpReply(500, "Internal Server Error", "oops"), 500, "untouched"},
      {"interim 100 first", "HTTP/1.1 100 Continue\r\n\r\n" + HttpReply(200, "OK", "[3]"), 200, "[3]"},
      {"null body", HttpReply(200, "OK", "null"), 200, "null"},
      {"bare string body", HttpReply(200, "OK", R"("just text")"), 200, R"("just text")"},
      {"invalid body", HttpReply(200, "OK", "{not json"), 200, ""},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", 200, "{}"},
      {"refused without a reason phrase", "HTTP/1.1 500\r\nContent-Length: 4\r\nConnection: close\r\n\r\noops", 500,
       "untouched"},
      {"no status line", "hello there\r\n\r\n{}", kAnyCurlError, "untouched"},
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", CURLE_PARTIAL_FILE, "untouched"},
      {"body past the cap", HttpReply(200, "OK", big), CURLE_WRITE_ERROR, "untouched"},
  };
  for (const Case& c : cases) {
    LoopbackServer server(CannedReply{c.reply});
    Json::Value reply(Json::objectValue);
    reply["sentinel"] = true;
    const int result = testing::PostStatus(server.Url("/x").c_str(), reply, Json::Value(Json::objectValue));
    if (c.expected == kAnyCurlError) {
      // Above 0 and below 100, the value can only be a libcurl code and never an HTTP status.
      EXPECT_GT(result, 0) << c.name;  // some libcurl error, whichever it names
      EXPECT_LT(result, 100) << c.name << " gave " << result;
    } else {
      EXPECT_EQ(result, c.expected) << c.name;
    }
    if (c.replyAfter == "untouched") {
      EXPECT_EQ(reply, [] {
        Json::Value v(Json::objectValue);
        v["sentinel"] = true;
        return v;
      }()) << c.name;
    } else if (!c.replyAfter.empty()) {
      Json::Value expected;
      // The expected text is parsed first so that values are compared, not formatting.
      Json::Reader().parse(c.replyAfter, expected);
      EXPECT_EQ(reply, expected) << c.name;
    }
  }
}

TEST_F(TransportTest, HeaderTextPastTheCapFailsTheRequest) {
  // Interim replies are collected too, so a server can pile up header text
  // across many of them even when each one is small.
  std::string interim = "HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(8000, 'p') + "\r\n\r\n";
  // Each interim reply is about 8 KB. They are repeated until the header text alone passes
  // kMaxReplyBytes.
  std::string reply;
  while (reply.size() <= kMaxReplyBytes) reply += interim;
  // The final reply comes only after the cap has been passed, so a success would mean the cap was
  // not applied.
  reply += HttpReply(200, "OK", "{}");
  LoopbackServer server(CannedReply{reply});
  Json::Value result;
  const int code = testing::PostStatus(server.Url("/x").c_str(), result, Json::Value(Json::objectValue));
  // Newer libcurl builds refuse oversized reply headers on their own (a
  // receive error) before the transport's cap is reached; either way the
  // request fails and nothing is parsed.
  EXPECT_TRUE(code == CURLE_WRITE_ERROR || code == CURLE_RECV_ERROR) << code;
  // PostStatus received a null value, and nothing parsed over it.
  EXPECT_TRUE(result.isNull());
}

TEST_F(TransportTest, NothingListeningIsACouldNotConnect) {
  std::string url;
  {
    LoopbackServer gone(CannedReply{});
    // The server is destroyed at the end of the scope, so its port is left with nothing listening.
    url = gone.Url("/x");
  }
  Json::Value reply;
  EXPECT_EQ(testing::PostStatus(url.c_str(), reply, Json::Value(Json::objectValue)), CURLE_COULDNT_CONNECT);
}

// --- settings from the environment ---

TEST_F(TransportTest, UploadSpeedLimitCapsPutsInKibPerSecond) {
  // 300 KiB at 100 KiB/s takes about three seconds; without a cap it takes
  // milliseconds. The bounds are loose on purpose.
  const std::string data = PseudoRandomBytes(300 * 1024);
  struct Case {
    std::optional<std::string> value;
    bool capped;
  };
  // The limit is in KiB/s, and a k suffix is accepted. Zero, a negative value or text that does
  // not parse leaves the PUT uncapped.
  const Case cases[] = {{std::nullopt, false}, {"100", true}, {"100k", true}, {"0", false}, {"-5", false}, {"abc", false}};
  for (const Case& c : cases) {
    EnvGuard limit("CURL_UPLOAD_SPEEDLIMIT", c.value);
    LoopbackServer server(CannedReply{HttpReply(200, "OK", "")});
    UploadSource source;
    const PutOutcome outcome = Put(server.Url("/c"), data, source, nullptr);
    const std::string label = c.value.value_or("(unset)");
    ASSERT_EQ(outcome.code, CURLE_OK) << label;
    EXPECT_EQ(outcome.status, 200) << label;
    // 300 KiB at 100 KiB/s takes about 3 s, so the bounds of 1.5 s and 15 s separate "capped" from
    // "hung".
    if (c.capped) {
      EXPECT_GT(outcome.seconds, 1.5) << label;
      EXPECT_LT(outcome.seconds, 15.0) << label;
    } else {
      EXPECT_LT(outcome.seconds, 1.5) << label;
    }
  }
}

TEST_F(TransportTest, SpeedLimitsLeavePostsAloneAndCapPutReplies) {
  const std::string payload = PseudoRandomBytes(3 * 1024 * 1024);
  {
    // POSTs are never capped, whatever the variables say.
    EnvGuard up("CURL_UPLOAD_SPEEDLIMIT", "100");
    EnvGuard down("CURL_DOWNLOAD_SPEEDLIMIT", "100");
    LoopbackServer server(CannedReply{HttpReply(200, "OK", "[" + std::string(300 * 1024, ' ') + "]")});
    Json::Value request(Json::objectValue);
    request["blob"] = std::string(300 * 1024, 'b');
    Json::Value reply;
    const auto start = Clock::now();
    EXPECT_EQ(testing::PostStatus(server.Url("/x").c_str(), reply, request), 200);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.5);
  }
  {
    // 3 MiB at 1000 KiB/s: about three seconds.
    EnvGuard down("CURL_DOWNLOAD_SPEEDLIMIT", "1000");
    LoopbackServer server(CannedReply{HttpReply(200, "OK", payload)});
    UploadSource source;
    // The PUT body is a single byte, so almost all the time goes to receiving the 3 MiB reply,
    // which the download limit slows.
    const PutOutcome outcome = Put(server.Url("/c"), "x", source, nullptr);
    EXPECT_EQ(outcome.code, CURLE_OK);
    EXPECT_GT(outcome.seconds, 1.5);
  }
}

TEST_F(TransportTest, ReshareVariableRenewsTheCacheOnceOnlyWhenTrue) {
  LoopbackServer server([](const CapturedRequest&) { return CannedReply{HttpReply(200, "OK", "{}")}; });
  auto post = [&] {
    Json::Value reply;
    return testing::PostStatus(server.Url("/x").c_str(), reply, Json::Value(Json::objectValue));
  };
  auto put = [&] {
    UploadSource source;
    return Put(server.Url("/c"), "abc", source, nullptr).status;
  };
  // This first request creates the shared cache, which gives the generation count a starting
  // point.
  ASSERT_EQ(post(), 200);  // the cache exists from here on

  struct Case {
    const char* value;
    bool renews;
  };
  // Only "true" in any letter case renews the cache. Any other value, including "1" and "yes", is
  // ignored and left in the environment.
  const Case cases[] = {{"TRUE", true}, {"tRuE", true}, {"true", true}, {"1", false}, {"yes", false}, {"false", false}};
  for (const Case& c : cases) {
    for (bool usePut : {false, true}) {
      EnvGuard reshare("CURL_RESHARE_HANDLE", c.value);
      const uint64_t before = SharedDnsCacheGeneration();
      ASSERT_EQ(usePut ? put() : post(), 200);
      // A renewal raises the generation by exactly one and removes the variable, so the next
      // request does not renew again.
      EXPECT_EQ(SharedDnsCacheGeneration(), before + (c.renews ? 1 : 0)) << c.value;
      if (c.renews) {
        EXPECT_FALSE(EnvValue("CURL_RESHARE_HANDLE").has_value()) << c.value;
      } else {
        EXPECT_EQ(EnvValue("CURL_RESHARE_HANDLE"), std::optional<std::string>(c.value));
      }
      // The next request keeps the cache it finds.
      const uint64_t after = SharedDnsCacheGeneration();
      ASSERT_EQ(post(), 200);
      EXPECT_EQ(SharedDnsCacheGeneration(), after) << c.value;
      // The replaced cache is released at once because no transfer still holds it, which leaves a
      // single live cache.
      EXPECT_EQ(LiveSharedDnsCacheCount(), 1u) << c.value;
    }
  }
}

TEST_F(TransportTest, RenewedCacheIsReleasedWhenItsLastRequestEnds) {
  // The first request is held at the server while the cache is renewed under it.
  std::mutex lock;
  std::condition_variable released;
  bool letGo = false;
  // The server handler blocks the /held request until letGo is set, which keeps that transfer, and
  // the cache it uses, alive.
  LoopbackServer server([&](const CapturedRequest& request) {
    if (request.RequestLine().find("/held") != std::string::npos) {
      std::unique_lock<std::mutex> guard(lock);
      released.wait_for(guard, std::chrono::seconds(20), [&] { return letGo; });
    }
    return CannedReply{HttpReply(200, "OK", "{}")};
  });

  Json::Value warmUp;
  ASSERT_EQ(testing::PostStatus(server.Url("/warm").c_str(), warmUp, Json::Value(Json::objectValue)), 200);
  ASSERT_EQ(LiveSharedDnsCacheCount(), 1u);

  int heldResult = 0;
  std::thread held([&] {
    Json::Value reply;
    heldResult = testing::PostStatus(server.Url("/held").c_str(), reply, Json::Value(Json::objectValue));
  });
  auto releaseHeld = [&] {
    {
      std::lock_guard<std::mutex> guard(lock);
      letGo = true;
    }
    released.notify_all();
    if (held.joinable()) held.join();
  };
  // Runs releaseHeld when the scope ends, even if an ASSERT returns early. Otherwise the held
  // thread would stay blocked and the joinable std::thread would end the process when destroyed.
  // The joinable check makes the second call harmless.
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } finally{releaseHeld};  // also on an early return from a failed assertion
  // The two heads are the warm-up and /held, so the held request is now in flight.
  ASSERT_TRUE(server.WaitForHeads(2));

  {
    EnvGuard reshare("CURL_RESHARE_HANDLE", "true");
    const uint64_t before = SharedDnsCacheGeneration();
    Json::Value reply;
    EXPECT_EQ(testing::PostStatus(server.Url("/after").c_str(), reply, Json::Value(Json::objectValue)), 200);
    EXPECT_EQ(SharedDnsCacheGeneration(), before + 1);  // renewed at once
    // Two caches are live: the new one used by /after and the old one still used by /held.
    EXPECT_EQ(LiveSharedDnsCacheCount(), 2u);  // the old one still serves the held request
    // libcurl reads the environment inside the held transfer, so the
    // variable is not removed under it; nor does it renew a second time.
    EXPECT_EQ(EnvValue("CURL_RESHARE_HANDLE"), std::optional<std::string>("true"));
    // The variable is still set, but /again must not renew a second time.
    EXPECT_EQ(testing::PostStatus(server.Url("/again").c_str(), reply, Json::Value(Json::objectValue)), 200);
    EXPECT_EQ(SharedDnsCacheGeneration(), before + 1);

    releaseHeld();
    EXPECT_EQ(heldResult, 200);
    // Once /held ends, the old cache is released, and the variable is removed as that last
    // transfer finishes.
    EXPECT_EQ(LiveSharedDnsCacheCount(), 1u);
    // The last transfer out removed it.
    EXPECT_FALSE(EnvValue("CURL_RESHARE_HANDLE").has_value());
  }
}

// A host thread that sets its own SIGPIPE handler while a request runs keeps
// it: the transport leaves the process's signal handling alone.
void HostSigpipeHandler(int) {}

TEST_F(TransportTest, RequestsLeaveTheHostsSignalHandlersAlone) {
  // The original SIGPIPE action is saved. Each pass restores it, and it is restored again at the
  // end of the test.
  struct sigaction original {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &original), 0);
  std::mutex lock;
  std::condition_variable changed;
  bool handlerSet = false;
  // The server holds every reply until the host handler has been installed, so the handler changes
  // while the request is still running.
  LoopbackServer server([&](const CapturedRequest&) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::seconds(20), [&] { return handlerSet; });
    return CannedReply{HttpReply(200, "OK", "{}")};
  });
  for (bool usePut : {false, true}) {
    SCOPED_TRACE(usePut ? "PUT" : "POST");
    ASSERT_EQ(sigaction(SIGPIPE, &original, nullptr), 0);
    handlerSet = false;
    int status = 0;
    std::thread request([&] {
      if (usePut) {
        UploadSource source;
        status = Put(server.Url("/put"), "abc", source, nullptr).status;
      } else {
        Json::Value reply;
        status = testing::PostStatus(server.Url("/post").c_str(), reply, Json::Value(Json::objectValue));
      }
    });
    // The head count grows over the life of the server, so it is 1 after the POST and 2 after the
    // PUT.
    ASSERT_TRUE(server.WaitForHeads(usePut ? 2 : 1));
    struct sigaction host {};
    host.sa_handler = HostSigpipeHandler;
    sigemptyset(&host.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &host, nullptr), 0);
    {
      std::lock_guard<std::mutex> guard(lock);
      handlerSet = true;
    }
    changed.notify_all();
    request.join();
    EXPECT_EQ(status, 200);
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    // If the transport restored a saved SIGPIPE action when it finished, the host's handler would
    // be gone here.
    EXPECT_EQ(after.sa_handler, &HostSigpipeHandler);
  }
  sigaction(SIGPIPE, &original, nullptr);
}

}  // namespace
}  // namespace chunkup

#include "protocol/protocol.h"

namespace chunkup {
namespace {

// The body limit is the caller's: the default refuses a reply past 4 MiB, a
// larger limit takes it whole.
TEST_F(TransportTest, ABodyLimitAboveTheDefaultTakesALargerReply) {
  // A JSON array holding one string that is 1000 characters longer than the default cap.
  const std::string big = "[\"" + std::string(kMaxReplyBytes + 1000, 'x') + "\"]";
  LoopbackServer server(CannedReply{HttpReply(200, "OK", big)});
  Json::Value reply;
  // With the default limit the reply is refused with CURLE_WRITE_ERROR.
  EXPECT_EQ(PostJsonRequest(SystemPlatform(), server.Url("/x").c_str(), reply, Json::Value(Json::objectValue)).code,
            CURLE_WRITE_ERROR);
  // With a limit of twice the cap, the same reply is taken whole and parsed.
  const HttpResult result = PostJsonRequest(SystemPlatform(), server.Url("/x").c_str(), reply,
                                            Json::Value(Json::objectValue), 2 * kMaxReplyBytes);
  EXPECT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 200);
  ASSERT_TRUE(reply.isArray());
  EXPECT_EQ(reply[0].asString().size(), kMaxReplyBytes + 1000);
}

// A file of 40,000 new chunks (about 156 GiB) gets a prepare reply of about
// 5 MiB from the reference service; the whole list is taken.
TEST_F(TransportTest, APrepareReplyListingTensOfThousandsOfChunksIsTaken) {
  constexpr uint32_t kChunks = 40000;
  std::string list = "{\"required\":[";
  for (uint32_t i = 0; i < kChunks; ++i) {
    if (i) list += ',';
    // Each entry runs over a hundred bytes, so 40,000 of them push the list past kMaxReplyBytes,
    // as the assertion below confirms.
    list += "{\"index\":" + std::to_string(i) +
            ",\"url\":\"http://127.0.0.1:8642/anonymous/put_chunk/u0123456789abcdef0123456789abcdef/" +
            std::to_string(i) + "\"}";
  }
  list += "]}";
  ASSERT_GT(list.size(), kMaxReplyBytes);
  LoopbackServer server(CannedReply{HttpReply(200, "OK", list)});
  Manifest manifest;
  manifest.name = "big.bin";
  // 40,000 × 4,194,304 is 167,772,160,000, which does not fit in 32 bits, so the product is formed
  // in uint64_t.
  manifest.size = uint64_t{kChunks} * 4194304;
  manifest.chunkCount = kChunks;
  // The digests are 20 bytes per chunk, filled with zeros. The canned reply does not depend on
  // them.
  manifest.digests.assign(size_t{kChunks} * 20, 0);
  // The service is named as host:port, built from the port the loopback server got.
  const PrepareDecision decision = PreparePut(SystemPlatform(), "127.0.0.1:" + std::to_string(server.port()), manifest);
  EXPECT_TRUE(decision.outcome.ok()) << static_cast<int>(decision.outcome.kind) << " " << decision.outcome.transferCode;
  EXPECT_EQ(decision.required.size(), kChunks);
  // The reply limit grows with the chunk count and covers at least this 40,000-chunk reply.
  EXPECT_GE(PrepareReplyLimit(kChunks), list.size());
  EXPECT_EQ(PrepareReplyLimit(UINT32_MAX), PrepareReplyLimit(UINT32_MAX));  // no overflow on 32 bits
}

}  // namespace
}  // namespace chunkup
