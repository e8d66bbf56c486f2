// The request body text the file service reads.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "protocol/json_wire.h"

namespace chunkup {
namespace {

// Builds an object shaped like a file request, with fileSize held as a string and chunkSize as a
// number, so the layout tests cover both kinds of value side by side.
Json::Value FileDocument(const std::string& path) {
  Json::Value document;
  document["path"] = path;
  document["keys"] = Json::Value(Json::arrayValue);
  document["keys"].append("qZk-NkcGgWq6PiVxeFDCbJzQ2J0=");
  document["fileSize"] = "3";
  document["chunkSize"] = 4194304;
  return document;
}

TEST(CompactJsonTextTest, StringsTable) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;
  } cases[] = {
      {"plain", "home/abc.txt", R"("home/abc.txt")"},
      {"non-ASCII stays raw UTF-8", "home/\xC3\xBC\xE2\x82\xAC \xF0\x9F\x93\x84.bin",
       "\"home/\xC3\xBC\xE2\x82\xAC \xF0\x9F\x93\x84.bin\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls, upper-case digits", std::string("\x01\x1F\x0B", 3), R"("\u0001\u001F\u000B")"},
      {"embedded zero", std::string("a\0b", 3), R"("a\u0000b")"},
      {"DEL and slash pass", "\x7F/", "\"\x7F/\""},
  };
  for (const Case& c : cases) {
    // CompactJsonText ends every text with a newline, so each row's expected text holds only the
    // value and the newline is added here.
    EXPECT_EQ(CompactJsonText(Json::Value(c.input)), c.text + "\n") << c.name;
  }
}

TEST(CompactJsonTextTest, DocumentLayout) {
  // Members come out sorted by name (chunkSize, fileSize, keys, path) rather than in the order
  // they were set, with no spaces anywhere.
  EXPECT_EQ(CompactJsonText(FileDocument("home/abc.txt")),
            "{\"chunkSize\":4194304,\"fileSize\":\"3\",\"keys\":[\"qZk-NkcGgWq6PiVxeFDCbJzQ2J0=\"],"
            "\"path\":\"home/abc.txt\"}\n");
  EXPECT_EQ(CompactJsonText(Json::Value()), "null\n");
  Json::Value empty = FileDocument("x");
  empty["keys"] = Json::Value(Json::arrayValue);
  // An array emptied after being filled still prints as [] and keeps its place among the sorted
  // members.
  EXPECT_EQ(CompactJsonText(empty), "{\"chunkSize\":4194304,\"fileSize\":\"3\",\"keys\":[],\"path\":\"x\"}\n");
}

// On ASCII text without control characters the layout is jsoncpp's compact one.
TEST(CompactJsonTextTest, MatchesFastWriterOnAsciiDocuments) {
  Json::Value document = FileDocument("home/a b.txt");
  document["editTime"] = "-116444736000000000";
  document["nested"]["z"] = Json::Value(Json::arrayValue);
  document["nested"]["a"] = true;
  document["nested"]["n"] = Json::Value();
  document["negative"] = -5;
  document["big"] = Json::UInt64(18446744073709551615ull);
  document["real"] = 0.5;
  document["Upper"] = 1;  // sorts before the lower-case names
  // Covers null, bool, negative, the largest UInt64 and a real, each of which must match
  // FastWriter byte for byte.
  EXPECT_EQ(CompactJsonText(document), Json::FastWriter().write(document));
}

TEST(ParseJsonReply, AcceptsOnlyStrictObjectsAndArrays) {
  struct Case {
    const char* name;
    std::string body;
    bool parses;
  };
  // Success needs an object or array at the top; null and a bare string are read but still report
  // false, and 200000 open brackets must be refused rather than followed.
  const Case cases[] = {
      {"object", R"({"url":"x","linkid":"y"})", true},
      {"array", "[1,2]", true},
      {"null", "null", false},
      {"bare string", R"("text")", false},
      {"invalid", R"({"a":)", false},
      {"leading comment", "// note\n{}", false},
      {"empty", "", false},
      {"nested too deep", std::string(200000, '['), false},
  };
  for (const Case& c : cases) {
    ByteBuffer body(c.body.begin(), c.body.end());
    Json::Value reply;
    EXPECT_EQ(ParseJsonReply(body, reply), c.parses) << c.name;
  }

  // A failed parse leaves what the reader read.
  Json::Value reply(Json::objectValue);
  reply["old"] = 1;
  ByteBuffer text{'"', 'h', 'i', '"'};
  EXPECT_FALSE(ParseJsonReply(text, reply));
  // The string parses, so reply now holds "hi" even though the call returned false: callers cannot
  // count on reply keeping its old content.
  EXPECT_EQ(reply, Json::Value("hi"));
  ByteBuffer null{'n', 'u', 'l', 'l'};
  EXPECT_FALSE(ParseJsonReply(null, reply));
  EXPECT_TRUE(reply.isNull());
}

}  // namespace
}  // namespace chunkup
