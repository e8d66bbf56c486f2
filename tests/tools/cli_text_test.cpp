// The CLI's text helpers: the path conversion it hands the library and the
// JSON it prints must never be wrong, whatever bytes a file name holds.
#include <gtest/gtest.h>
#include <json/json.h>

#include "chunkup.h"

#include <string>
#include <utility>

#include "tools/exit_codes.h"
#include "tools/options.h"
#include "tools/output/progress_line.h"
#include "tools/output/results.h"
#include "tools/output/text.h"
#include "tools/output/units.h"
#include "tools/service_address.h"
#include "tools/upload/diagnosis.h"
#include "tools/upload/jobs.h"
#include "tools/upload/request_log.h"

namespace chunkup::cli {
namespace {

TEST(CliText, PathToUtf16AcceptsOnlyWellFormedText) {
  struct Case {
    std::string utf8;
    bool ok;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"/tmp/plain name.bin", true, u"/tmp/plain name.bin"},
      {"/tmp/na\xc3\xafve \xe2\x82\xac", true, u"/tmp/na\u00efve \u20ac"},
      {"/\xf0\x9f\x98\x80", true, u"/\U0001F600"},  // a surrogate pair
      {"/a\xff", false, u""},                       // not UTF-8 at all
      {"/\xc0\xaf", false, u""},                    // overlong '/'
      {"/\xed\xa0\x80", false, u""},                // an encoded surrogate
      {"/\xf4\x90\x80\x80", false, u""},            // above U+10FFFF
      {"/\xe2\x82", false, u""},                    // cut short
  };
  for (const auto& c : cases) {
    std::u16string out;
    EXPECT_EQ(PathToUtf16(c.utf8, &out), c.ok) << c.utf8;
    if (c.ok) {
      EXPECT_EQ(out, c.utf16) << c.utf8;
    }
  }
}

TEST(CliText, AbsolutePath) {
  EXPECT_EQ(AbsolutePath("/x/y", "/home/u"), "/x/y");
  EXPECT_EQ(AbsolutePath("y", "/home/u"), "/home/u/y");
  EXPECT_EQ(AbsolutePath("./y", "/home/u/"), "/home/u/y");
  EXPECT_EQ(AbsolutePath("../y", "/home/u"), "/home/u/../y");
  EXPECT_EQ(AbsolutePath("y", "/"), "/y");
}

TEST(CliText, JsonQuoteAlwaysGivesValidJson) {
  const std::string texts[] = {
      "plain",
      "quote \" backslash \\ tab \t line\nfeed",
      "control \x01\x1f\x7f",
      "utf-8 na\xc3\xafve \xf0\x9f\x98\x80",
      "broken \xff\xc3 end",
  };
  for (const auto& text : texts) {
    const std::string quoted = JsonQuote(text);
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = false;
    Json::Value value;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(quoted.data(), quoted.data() + quoted.size(), &value, &errors)) << quoted << errors;
    if (text.find('\xff') == std::string::npos) {
      EXPECT_EQ(value.asString(), text);
    } else {
      EXPECT_EQ(value.asString(), "broken \xef\xbf\xbd\xef\xbf\xbd end");
    }
  }
}

// File names and service replies reach the terminal: none may carry an
// escape sequence or a line break there.
TEST(CliText, PrintableNeutralisesControlCharacters) {
  EXPECT_EQ(Printable("na\xc3\xafve file.bin"), "na\xc3\xafve file.bin");
  EXPECT_EQ(Printable("a\x1b[2Jb\nc\rd\x7f"), "a?[2Jb?c?d?");
  EXPECT_EQ(Printable("c1 \xc2\x9b" "31m"), "c1 ?31m");  // U+009B, the one-byte CSI
  EXPECT_EQ(Printable("bad \xff\xc3"), "bad ??");
}

TEST(CliText, FitLeftKeepsTheEndAndWholeCharacters) {
  EXPECT_EQ(FitLeft("short", 10), "short");
  EXPECT_EQ(FitLeft("/very/long/path/file.bin", 11), "...file.bin");
  EXPECT_EQ(FitLeft("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4), "...\xc3\xa9");
  // Wide characters take two columns: a cut never leaves the text wider than asked.
  const std::string kanji = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.bin";  // three CJK characters, ".bin"
  EXPECT_EQ(DisplayWidth(kanji), 10);
  EXPECT_EQ(FitLeft(kanji, 9), "...\xe8\xaa\x9e.bin");
  EXPECT_EQ(FitLeft(kanji, 8), "....bin");
  EXPECT_EQ(FitRight(kanji, 3), "\xe6\x97\xa5");
  EXPECT_EQ(DisplayWidth("e\xcc\x81"), 1);  // e and a combining acute accent
}

TEST(CliText, HumanUnits) {
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1.0 MiB"},  // 1023.999 KiB rounds up into the next unit, not to "1024.0 KiB"
      {5 * 1048576ull + 3, "5.0 MiB"},
      {4294967296ull, "4.0 GiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(HumanBytes(bytes), text) << bytes;

  EXPECT_EQ(HumanRate(0), "0 B/s");
  EXPECT_EQ(HumanRate(-3), "0 B/s");
  EXPECT_EQ(HumanRate(512), "512.0 KiB/s");
  EXPECT_EQ(HumanRate(3277), "3.2 MiB/s");
  EXPECT_EQ(HumanRate(2147483647), "2.0 TiB/s");  // the largest rate the library can report

  struct EtaCase {
    uint64_t remaining;
    int32_t kib;
    const char* text;
  };
  const EtaCase etas[] = {
      {1000, 0, "--:--"},         // no rate yet
      {0, 100, "0:00"},
      {1, 100, "0:01"},           // a part second counts as one
      {102400 * 65, 100, "1:05"},
      {1024ull * 3723, 1, "1:02:03"},
      {1024ull * 99 * 3600 + 1024, 1, ">99h"},
      {~0ull, 1, ">99h"},
  };
  for (const auto& e : etas) EXPECT_EQ(Eta(e.remaining, e.kib), e.text) << e.remaining << " at " << e.kib;
}

// The live block is redrawn in place by moving the cursor up one row per
// line: a single line that wraps puts every later redraw on the wrong row.
// So no line may reach the terminal's last column, at any width, for any name.
TEST(CliText, ProgressLinesNeverWrap) {
  const std::string names[] = {"a.bin", "holiday video 2026 final cut.mkv",
                               "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\x90\x8d\xe5\x89\x8d.bin",
                               std::string(300, 'x')};
  const std::string labels[] = {"uploading", "transfer-failed", "done (instant)", "cancelling"};
  for (int columns = 1; columns <= 220; ++columns) {
    for (const auto& name : names) {
      const LineLayout layout = ChooseLayout(columns, DisplayWidth(name));
      for (const auto& label : labels) {
        ProgressFields fields;
        fields.name = name;
        fields.percent = 100;
        fields.fileSize = 1023ull << 30;
        fields.kibPerSecond = 1047552;
        fields.running = true;
        fields.label = label;
        const std::string line = ProgressLine(fields, layout, columns);
        ASSERT_LE(DisplayWidth(line), std::max(0, columns - 1)) << columns << " columns: " << line;
        // The state is never cut where percent and state fit at all.
        if (columns >= 4 + 1 + static_cast<int>(label.size()) + 1) {
          ASSERT_NE(line.find(label), std::string::npos) << columns << " columns: " << line;
        }
      }
    }
  }
}

// A name is fitted by the columns it takes, not by its bytes: a name in
// Japanese (two columns a character, three bytes) is kept whole wherever a
// Latin name of the same width is.
TEST(CliText, UnicodeNamesAreFittedByColumnsNotBytes) {
  const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\x90\x8d\xe5\x89\x8d.bin";
  const std::string latin = "abcdefghijkl.bin";
  ASSERT_EQ(DisplayWidth(wide), DisplayWidth(latin));
  for (int columns = 20; columns <= 150; ++columns) {
    ProgressFields fields;
    fields.percent = 40;
    fields.fileSize = 4ull << 30;
    fields.kibPerSecond = 51200;
    fields.running = true;
    fields.label = "uploading";
    const LineLayout layout = ChooseLayout(columns, DisplayWidth(latin));
    fields.name = latin;
    const std::string latinLine = ProgressLine(fields, layout, columns);
    fields.name = wide;
    const std::string wideLine = ProgressLine(fields, layout, columns);
    SCOPED_TRACE(std::to_string(columns) + " columns: " + latinLine + " | " + wideLine);
    EXPECT_EQ(wideLine.find(wide) != std::string::npos, latinLine.find(latin) != std::string::npos);
    EXPECT_EQ(DisplayWidth(wideLine), DisplayWidth(latinLine));
  }
}

TEST(CliText, ProgressLineShowsWhatFits) {
  ProgressFields fields;
  fields.name = "big.iso";
  fields.percent = 40;
  fields.fileSize = 4ull << 30;
  fields.kibPerSecond = 51200;  // 50 MiB/s
  fields.running = true;
  fields.label = "uploading";
  struct Case {
    int columns;
    bool bar, bytes, rate, eta;
  };
  const Case cases[] = {
      {120, true, true, true, true},
      {80, true, false, true, true},
      {50, false, false, true, true},  // rate and ETA before a bar
      {40, true, false, false, false},
      {24, false, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string line = ProgressLine(fields, ChooseLayout(c.columns, 7), c.columns);
    SCOPED_TRACE(std::to_string(c.columns) + " columns: " + line);
    EXPECT_EQ(line.rfind("big.iso", 0), 0u);
    EXPECT_NE(line.find("40%"), std::string::npos);
    EXPECT_NE(line.find("uploading"), std::string::npos);
    EXPECT_EQ(line.find("[####") != std::string::npos, c.bar);
    EXPECT_EQ(line.find("1.6 GiB/4.0 GiB") != std::string::npos, c.bytes);
    EXPECT_EQ(line.find("50.0 MiB/s") != std::string::npos, c.rate);
    // 2.4 GiB left at 50 MiB/s.
    EXPECT_EQ(line.find("ETA 0:50") != std::string::npos, c.eta);
  }
  // Lines of one redraw line up: the bar starts in the same column for a
  // short and a long name.
  const LineLayout layout = ChooseLayout(120, 20);
  ProgressFields other = fields;
  other.name = "a much longer name.bin";
  EXPECT_EQ(ProgressLine(fields, layout, 120).find('['), ProgressLine(other, layout, 120).find('['));
  // Done: no rate and no ETA, all bytes.
  fields.percent = 100;
  fields.running = false;
  fields.label = "done";
  const std::string done = ProgressLine(fields, ChooseLayout(120, 7), 120);
  EXPECT_NE(done.find("4.0 GiB/4.0 GiB"), std::string::npos) << done;
  EXPECT_EQ(done.find("ETA"), std::string::npos) << done;
  EXPECT_EQ(done.find("/s"), std::string::npos) << done;
}

TEST(CliText, ParseServiceAddress) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, hostPort;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8642", true, "http", "127.0.0.1:8642"},
      {"127.0.0.1:8642", true, "http", "127.0.0.1:8642"},  // no scheme: plain HTTP, as the library does
      {"HTTPS://files.example/base/", true, "https", "files.example:443"},
      {"http://files.example", true, "http", "files.example:80"},
      {"https://user:pw@files.example:8443/x?y#z", true, "https", "files.example:8443"},
      {"http://[::1]:9000/", true, "http", "[::1]:9000"},
      {"ftp://files.example", false, "", ""},
      {"file:///etc/passwd", false, "", ""},
      {"http://", false, "", ""},
      {"http://host:0", false, "", ""},
      {"http://host:65536", false, "", ""},
      {"http://host:12ab", false, "", ""},
      {"http://[::1", false, "", ""},
      {"http://bad host", false, "", ""},
  };
  for (const auto& c : cases) {
    ServiceAddress address;
    ASSERT_EQ(ParseServiceAddress(c.url, &address), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(address.scheme, c.scheme) << c.url;
    EXPECT_EQ(address.HostPort(), c.hostPort) << c.url;
  }
}

// The words a failed upload ends with: each names the service and what to do.
TEST(CliText, FailureReasonNamesTheCause) {
  struct Case {
    int32_t state;
    Reachability reach;
    bool https;
    std::string fileError;
    bool cancelled;
    std::string words;
  };
  const Case cases[] = {
      {UPLOAD_STATE_FAILED, Reachability::kRefused, false, "", false, "connection refused to files.example:8642"},
      {UPLOAD_STATE_FAILED, Reachability::kUnresolved, false, "", false, "cannot resolve the host name of files.example:8642"},
      {UPLOAD_STATE_FAILED, Reachability::kUnreachable, false, "", false, "cannot connect to files.example:8642"},
      {UPLOAD_STATE_FAILED, Reachability::kConnected, true, "", false, "certificate is not trusted"},
      {UPLOAD_STATE_FAILED, Reachability::kConnected, true, "", false, "CHUNKUP_CA_FILE"},
      {UPLOAD_STATE_FAILED, Reachability::kConnected, false, "", false, "the exchange with files.example:8642 failed"},
      {UPLOAD_STATE_TIMEOUT, Reachability::kNotChecked, false, "", false, "time-out: files.example:8642 did not answer"},
      {UPLOAD_STATE_REFUSED, Reachability::kNotChecked, false, "", false, "answered with an HTTP error status"},
      {UPLOAD_STATE_TRANSFER_FAILED, Reachability::kNotChecked, false, "", false, "did not reach files.example:8642 whole"},
      {UPLOAD_STATE_TRANSFER_FAILED, Reachability::kNotChecked, false, "Permission denied", false,
       "file unreadable: Permission denied"},
      {UPLOAD_STATE_FAILED, Reachability::kNotChecked, false, "No such file or directory", false,
       "file unreadable: No such file or directory"},
      {UPLOAD_STATE_OK, Reachability::kNotChecked, false, "", false, "without a result URL"},
      {UPLOAD_STATE_FAILED, Reachability::kRefused, false, "", true, "cancelled"},
  };
  for (const auto& c : cases) {
    FailureFacts facts;
    facts.state = c.state;
    facts.reach = c.reach;
    facts.https = c.https;
    facts.fileError = c.fileError;
    facts.cancelled = c.cancelled;
    facts.service = "files.example:8642";
    const std::string reason = FailureReason(facts);
    EXPECT_NE(reason.find(c.words), std::string::npos) << "state " << c.state << ": " << reason;
  }
}

// The library's request log as the CLI reads it: lines it wrote parse back,
// anything else is refused rather than half read.
TEST(CliText, ParseLogLine) {
  LogLine line;
  ASSERT_TRUE(ParseLogLine("2026-12-11T17:50:01.234Z task=3 attempt=2 PUT http://h:1/chunks/k status=503 sent=4194304 "
                           "received=38 ms=35 reply=\"{\\\"error\\\":\\\"disk \\\\ full\\\"}\\n\"",
                           &line));
  EXPECT_EQ(line.task, 3u);
  EXPECT_EQ(line.attempt, 2);
  EXPECT_EQ(line.method, "PUT");
  EXPECT_EQ(line.url, "http://h:1/chunks/k");
  EXPECT_EQ(line.status, 503);
  EXPECT_EQ(line.sent, 4194304u);
  EXPECT_EQ(line.received, 38u);
  EXPECT_EQ(line.ms, 35u);
  EXPECT_EQ(line.reply, "{\"error\":\"disk \\ full\"}\n");
  // The service's words: a JSON reply's "error", else the text itself.
  EXPECT_EQ(ServiceMessage("{\"error\":\"say \\\"no\\\"\"}"), "say \"no\"");
  EXPECT_EQ(ServiceMessage("plain\x1b[31m text\n"), "plain?[31m text");

  ASSERT_TRUE(ParseLogLine("t task=1 attempt=1 POST http://h/anonymous/prepare_put error=\"Timeout was reached: "
                           "x\\x01y\" sent=0 received=0 ms=30001 extra=field",
                           &line));
  EXPECT_EQ(line.status, 0);
  EXPECT_EQ(line.error, "Timeout was reached: x\x01y");
  EXPECT_EQ(line.ms, 30001u);

  const char* refused[] = {
      "",
      "t task=1 attempt=1 POST http://h/x",                          // no outcome
      "t task=x attempt=1 POST http://h/x status=200",               // not a number
      "t task=1 attempt=1 POST http://h/x status=200 sent=12ab",     // not a number
      "t task=1 attempt=1 POST http://h/x error=\"cut short",        // quote never closed
      "t task=99999999999 attempt=1 POST http://h/x status=200",     // beyond 32 bits
      "free text from somewhere else",
  };
  for (const char* text : refused) EXPECT_FALSE(ParseLogLine(text, &line)) << text;
}

// One task's lines, in the order the library writes them.
TEST(CliText, TaskActivityFollowsTheUpload) {
  const auto parsed = [](const std::string& text) {
    LogLine line;
    EXPECT_TRUE(ParseLogLine("t task=1 " + text, &line)) << text;
    return line;
  };
  TaskActivity activity;
  EXPECT_EQ(activity.prepareStatus, 0);
  activity.Add(parsed("attempt=1 POST http://h/anonymous/prepare_put status=200 sent=1 received=1 ms=1"));
  activity.Add(parsed("attempt=1 PUT http://h/chunks/a status=200 sent=4194304 received=1 ms=1"));
  activity.Add(parsed("attempt=1 PUT http://h/chunks/b error=\"Send failure\" sent=100 received=0 ms=1"));
  activity.Add(parsed("attempt=2 PUT http://h/chunks/b status=200 sent=1000 received=1 ms=1"));
  EXPECT_EQ(activity.prepareStatus, 200);
  EXPECT_EQ(activity.chunksSent, 2);
  EXPECT_EQ(activity.chunkBytesSent, 4194304u + 1000u);  // the broken attempt's bytes do not count
  ASSERT_TRUE(activity.lastUploadFailure);
  EXPECT_EQ(activity.lastUploadFailure->attempt, 1);
  activity.Add(parsed("attempt=1 POST http://h/anonymous/commit_put status=500 sent=1 received=1 ms=1 reply=\"x\""));
  EXPECT_TRUE(activity.commitSeen);
  EXPECT_EQ(activity.lastUploadFailure->status, 500);
  // A refused report is not the upload's failure; its address names the page.
  activity.Add(parsed("attempt=1 POST http://h/g/receive/u-1 status=502 sent=5 received=0 ms=1"));
  activity.Add(parsed("attempt=1 POST http://h/g/receive/u-1 status=200 sent=5 received=0 ms=1"));
  EXPECT_EQ(activity.lastUploadFailure->status, 500);
  EXPECT_TRUE(activity.reportAccepted);
  EXPECT_EQ(activity.PageUrl(), "http://h/g/upload/u-1");
}

// With the request log the reason names the request, the status and the
// service's own message, or libcurl's words; the same line decides the exit
// status and whether another try can pass.
TEST(CliText, FailureReasonFromTheRequestLog) {
  struct Case {
    std::string line;  // after "t task=1 "
    int tries;
    std::string words;
    Outcome outcome = Outcome::kService;
    bool retry = true;
  };
  const Case cases[] = {
      {"attempt=1 POST http://files.example:8642/anonymous/prepare_put status=503 sent=1 received=1 ms=1 "
       "reply=\"{\\\"error\\\":\\\"disk full\\\"}\"",
       1, "the service at files.example:8642 answered 503 to the prepare request: disk full"},
      {"attempt=6 PUT http://store.example/chunks/k status=413 sent=1 received=1 ms=1 reply=\"too big\"", 1,
       "the service at store.example:80 answered 413 to a chunk PUT (attempt 6 of 6): too big", Outcome::kRefused, false},
      {"attempt=1 POST http://files.example:8642/anonymous/prepare_put status=429 sent=1 received=1 ms=1 reply=\"\"",
       1, "answered 429 to the prepare request", Outcome::kService, true},
      {"attempt=1 POST http://files.example:8642/anonymous/prepare_put status=408 sent=1 received=1 ms=1 reply=\"\"",
       1, "answered 408 to the prepare request", Outcome::kService, true},
      {"attempt=1 POST http://files.example:8642/anonymous/commit_put status=403 sent=1 received=1 ms=1 "
       "reply=\"{\\\"error\\\":\\\"no\\\"}\"",
       1, "answered 403 to the commit: no", Outcome::kRefused, false},
      // The file changed between hashing and sending: read again, tried again.
      {"attempt=6 PUT http://files.example:8642/chunks/k status=400 sent=1 received=1 ms=1 "
       "reply=\"{\\\"error\\\":\\\"chunk body does not match its key\\\"}\"",
       3, "changed while uploading", Outcome::kLocalFile, true},
      {"attempt=1 POST http://files.example:8642/anonymous/prepare_put error=\"Failed to connect to files.example port "
       "8642: Connection refused\" sent=0 received=0 ms=1",
       1, "connection refused to files.example:8642", Outcome::kService, true},
      {"attempt=1 POST http://files.example:8642/anonymous/commit_put error=\"Timeout was reached: Operation timed "
       "out after 30001 milliseconds\" sent=0 received=0 ms=30001",
       4, "time-out: files.example:8642 did not answer the commit within 30 s (4 tries)"},
      {"attempt=1 POST https://files.example:8642/anonymous/prepare_put error=\"SSL connect error: OpenSSL: "
       "error:0A00010B:SSL routines::wrong version number\" sent=0 received=0 ms=2",
       1, "files.example:8642 does not speak HTTPS on that port", Outcome::kService, false},
      {"attempt=1 POST https://files.example:8642/anonymous/prepare_put error=\"SSL peer certificate or SSH remote key "
       "was not OK: SSL certificate problem: unable to get local issuer certificate\" sent=0 received=0 ms=2",
       1, "the certificate of files.example:8642 was not accepted (SSL peer certificate", Outcome::kService, false},
      {"attempt=1 POST http://nowhere.example/anonymous/prepare_put error=\"Could not resolve host: nowhere.example\" "
       "sent=0 received=0 ms=2",
       1, "cannot resolve the host name of nowhere.example:80"},
  };
  for (const auto& c : cases) {
    FailureFacts facts;
    facts.state = UPLOAD_STATE_FAILED;
    facts.service = "files.example:8642";
    facts.tries = c.tries;
    LogLine line;
    ASSERT_TRUE(ParseLogLine("t task=1 " + c.line, &line)) << c.line;
    facts.lastFailure = line;
    const std::string reason = FailureReason(facts);
    EXPECT_NE(reason.find(c.words), std::string::npos) << reason;
    EXPECT_EQ(FailureOutcome(facts), c.outcome) << c.line;
    EXPECT_EQ(WorthAnotherTry(UPLOAD_STATE_REFUSED, facts.lastFailure), c.retry) << c.line;
  }
}

// A request the library aborted itself says nothing of why the upload
// failed: the line that does is kept.
TEST(CliText, AbortedRequestsDoNotHideTheCause) {
  const auto parsed = [](const std::string& text) {
    LogLine line;
    EXPECT_TRUE(ParseLogLine("t task=1 attempt=1 " + text, &line)) << text;
    return line;
  };
  for (const char* aborted : {"aborted: another chunk failed", "aborted: cancelled"}) {
    TaskActivity activity;
    activity.Add(parsed("PUT http://h/chunks/a error=\"" + std::string(aborted) + "\" sent=0 received=0 ms=1"));
    ASSERT_TRUE(activity.lastUploadFailure);  // alone, it is all there is
    activity.Add(parsed("PUT http://h/chunks/b status=507 sent=1 received=1 ms=1 reply=\"full\""));
    activity.Add(parsed("PUT http://h/chunks/c error=\"" + std::string(aborted) + "\" sent=0 received=0 ms=1"));
    EXPECT_EQ(activity.lastUploadFailure->status, 507) << aborted;
  }
}

// The exit status of a run from the outcomes of its files.
TEST(CliText, RunExitCode) {
  using O = Outcome;
  struct Case {
    std::vector<Outcome> outcomes;
    bool interrupted, terminated;
    int status;
  };
  const Case cases[] = {
      {{O::kOk, O::kOk}, false, false, kExitOk},
      {{O::kOk, O::kLocalFile}, false, false, kExitSomeFailed},
      {{O::kRefused, O::kService}, false, false, kExitSomeFailed},
      {{O::kLocalFile, O::kLocalFile}, false, false, kExitLocalFile},
      {{O::kRefused}, false, false, kExitRefused},
      {{O::kService, O::kService}, false, false, kExitService},
      {{O::kOk, O::kInterrupted}, true, false, kExitInterrupted},
      {{O::kInterrupted}, true, true, kExitTerminated},
      {{O::kOk}, true, false, kExitOk},  // every file ended well before the signal
  };
  for (const auto& c : cases) EXPECT_EQ(RunExitCode(c.outcomes, c.interrupted, c.terminated), c.status);
}

TEST(CliText, FitMiddleKeepsBothEnds) {
  EXPECT_EQ(FitMiddle("short.bin", 20), "short.bin");
  EXPECT_EQ(FitMiddle("holiday-photos-2024-final.jpg", 15), "holid...nal.jpg");
  EXPECT_EQ(FitMiddle("holiday-photos-2024-first.jpg", 15), "holid...rst.jpg");
  // Wide characters are never cut in half.
  const std::string wide = "\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f.jpg";  // four wide glyphs
  EXPECT_LE(DisplayWidth(FitMiddle(wide, 8)), 8);
  EXPECT_EQ(Printable(FitMiddle(wide, 8)), FitMiddle(wide, 8));
  EXPECT_EQ(FitMiddle("abcdef", 3), "...");
}

TEST(CliText, WrapKeepsEveryWord) {
  const std::string note = "one.bin: resuming, at least 8.0 MiB of 20.0 MiB already on the service";
  const std::vector<std::string> lines = Wrap(note, 39);
  ASSERT_GE(lines.size(), 2u);
  std::string joined;
  for (const auto& line : lines) {
    EXPECT_LE(DisplayWidth(line), 39) << line;
    joined += (joined.empty() ? "" : " ") + line;
  }
  EXPECT_EQ(joined, note);
  EXPECT_EQ(Wrap("x", 10), std::vector<std::string>{"x"});
}

TEST(CliText, LosslessNameAndLinkIds) {
  EXPECT_EQ(LosslessName("caf\xe9.txt"), "caf%E9.txt");
  EXPECT_EQ(LosslessName("100%\xff"), "100%25%FF");  // '%' too, so the bytes can be told back
  EXPECT_EQ(LosslessName("na\xc3\xafve"), "na\xc3\xafve");
  EXPECT_EQ(LinkIdOfUrl("http://h:1/f/0a1b2c3d/name.bin"), "0a1b2c3d");
  EXPECT_EQ(LinkIdOfUrl("https://h/prefix/f/ABCDEF12/x%2Fy"), "ABCDEF12");
  EXPECT_EQ(LinkIdOfUrl("http://h/g/upload/0a1b"), "");
  EXPECT_EQ(LinkIdOfUrl("http://h/f/not-hex/x"), "");
}

// --include and --exclude in rsync's sense: the first that matches decides.
TEST(CliText, FiltersFirstMatchDecides) {
  const std::vector<Filter> filters = {
      {true, "keep.log"}, {false, "*.log"}, {false, "build/"}, {false, "/top.txt"}, {false, "docs/*.tmp"}};
  struct Case {
    std::string relative;
    bool folder;
    bool out;
  };
  const Case cases[] = {
      {"a.log", false, true},           {"sub/a.log", false, true},    {"sub/keep.log", false, false},
      {"build", true, true},            {"build", false, false},       {"sub/build", true, true},
      {"top.txt", false, true},         {"sub/top.txt", false, false}, {"docs/x.tmp", false, true},
      {"docs/sub/x.tmp", false, false}, {"readme.md", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(FilteredOut(filters, c.relative, c.folder), c.out) << c.relative;
}

// The option table: long and short forms, values attached or apart, short
// options bundled, "-" as a file, options of another command refused.
TEST(CliText, ParseOptions) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {{"-rqj4", "a"}, true, ""},
      {{"--jobs=4", "--retry-for", "5", "-", "--name", "n.txt"}, true, ""},
      {{"--exclude", "*.o", "--include=*.c", "-0", "--files-from", "-"}, true, ""},
      {{"ls", "--json"}, true, ""},
      {{"rm", "--json", "x"}, false, "--json is not an option of rm"},
      {{"ls", "-r"}, false, "-r is not an option of ls"},
      {{"--json=1", "a"}, false, "--json takes no value"},
      {{"-x"}, false, "unknown option '-x'"},
      {{"--retry-for", "-1"}, false, "--retry-for takes a whole number from 0 to 86400, not '-1'"},
      {{"--name", "a/b", "-"}, false, "--name takes a file name without '/'"},
      {{"--exclude"}, false, "--exclude needs a pattern"},
  };
  const auto parse = [](std::vector<std::string> words, Options* options, std::string* error) {
    words.insert(words.begin(), "chunkup");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    return ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
  };
  for (const auto& c : cases) {
    Options options;
    std::string error;
    EXPECT_EQ(parse(c.args, &options, &error), c.ok) << c.args[0];
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  Options options;
  std::string error;
  ASSERT_TRUE(parse({"-rqj4", "--exclude", "*.o", "--include=*.c", "--", "-", "-v"}, &options, &error)) << error;
  EXPECT_TRUE(options.files.recursive);
  EXPECT_TRUE(options.quiet);
  EXPECT_EQ(options.jobs, 4);
  ASSERT_EQ(options.files.filters.size(), 2u);
  EXPECT_FALSE(options.files.filters[0].include);
  EXPECT_TRUE(options.files.filters[1].include);
  EXPECT_EQ(options.files.args, (std::vector<std::string>{"-", "-v"}));
}

TEST(CliText, ParseRate) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t kib;
  };
  const Case cases[] = {
      {"800", true, 800},   {"500k", true, 500},     {"500K", true, 500},   {"10M", true, 10240},
      {"1.5m", true, 1536}, {"2G", true, 2097152},   {"10MiB", true, 10240}, {"10MB/s", true, 10240},
      {"0", false, 0},      {"0.5k", false, 0},      {"", false, 0},        {"M", false, 0},
      {"10x", false, 0},    {"1.2.3M", false, 0},    {"-5M", false, 0},     {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t kib = 0;
    EXPECT_EQ(ParseRate(c.text, &kib), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(kib, c.kib) << c.text;
    }
  }
}

}  // namespace
}  // namespace chunkup::cli
