// The chunkup command end to end against the reference service, started on a
// free loopback port that the CLI is pointed at with --service. Terminal
// behaviour (live bars at several widths, Ctrl-C) is driven through tmux.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/random_bytes.h"
#include "tests/support/loopback_port.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace chunkup::testing {
namespace {

using std::chrono::seconds;
// The screen and the files a run writes are looked at this often.
constexpr std::chrono::milliseconds kPoll{100};


std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One word for sh, whatever the text holds.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Result {
  int status = -1;
  std::string out;
};

// Runs a shell command with a time limit; stdout is captured, stderr goes to
// `errFile`.
Result RunShell(const std::string& command, const std::string& errFile, int seconds = 60) {
  Result result;
  const std::string full = "timeout -s KILL " + std::to_string(seconds) + " sh -c " + Quote(command) + " 2>" +
                           Quote(errFile);
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
  const int raw = pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_service = std::make_unique<ServiceProcess>();

    // The library shows the upload page with xdg-open; this stand-in records
    // the address instead of starting a browser.
    const auto bin = m_dir.path() / "bin";
    std::filesystem::create_directories(bin);
    m_pages = (m_dir.path() / "pages.txt").string();
    std::ofstream shim(bin / "xdg-open");
    shim << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << Quote(m_pages) << "\n";
    shim.close();
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // Nothing from the test runner's environment may steer the run: no proxy,
    // no endpoint, no page switch. A display is set, so pages open unless a
    // test says otherwise.
    m_env = "env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY "
            "-u CHUNKUP_FILE_SERVICE_HOST -u CHUNKUP_WEB_BASE_URL -u CHUNKUP_CA_FILE -u CHUNKUP_OPEN_PAGE "
            "-u CHUNKUP_PARALLEL_CHUNKS "
            "-u WAYLAND_DISPLAY DISPLAY=:chunkup-test PATH=" +
            Quote(bin.string()) + ":\"$PATH\" ";
  }

  // The CLI aimed at this test's service.
  std::string Cli() const { return CliWithEnv("") + "--service " + m_service->BaseUrl() + " "; }
  // The CLI with extra environment assignments ("A=1 B=2 "), no --service.
  std::string CliWithEnv(const std::string& assignments) const {
    return m_env + assignments + Quote(CHUNKUP_CLI_PATH) + " ";
  }
  int PagesOpened() const {
    const std::string pages = ReadFile(m_pages);
    return static_cast<int>(std::count(pages.begin(), pages.end(), '\n'));
  }
  std::string Err() const { return (m_dir.path() / "stderr.txt").string(); }
  std::string ErrText() const { return ReadFile(Err()); }

  std::unique_ptr<ServiceProcess> m_service;
  TempDir m_dir;
  std::string m_pages;
  std::string m_env;
};

TEST_F(CliTest, UploadsFilesPrintsUrlsAndExitCodes) {
  const std::string a = RandomBytes(5 * 1024 * 1024 + 3);
  const std::string b = RandomBytes(1000);
  const std::string pathA = m_dir.WriteFile("a file.bin", a);
  m_dir.WriteFile("b.bin", b);

  // Relative and absolute paths, plus a missing file: the others still go up.
  Result r = RunShell("cd " + Quote(m_dir.path().string()) + " && " + Cli() + Quote(pathA) + " b.bin missing.bin", Err());
  // Some files fine, one missing: 1. The missing one is said once, on stderr.
  EXPECT_EQ(r.status, 1) << r.out << ErrText();
  EXPECT_NE(ErrText().find("chunkup: missing.bin: No such file or directory"), std::string::npos) << ErrText();
  EXPECT_EQ(ErrText().find("missing.bin", ErrText().find("missing.bin") + 1), std::string::npos) << ErrText();
  EXPECT_EQ(r.out.find("missing.bin"), std::string::npos) << r.out;
  for (const auto& [name, bytes] : {std::pair{pathA, a}, std::pair{std::string("b.bin"), b}}) {
    const std::string prefix = name + ": ok ";
    const size_t at = r.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t end = r.out.find_first_of(" \n", at + prefix.size());
    const std::string url = r.out.substr(at + prefix.size(), end - at - prefix.size());
    EXPECT_EQ(m_service->Get(url), bytes) << url;
  }
  // Not a terminal: plain progress lines, no cursor movement.
  EXPECT_NE(r.out.find("b.bin: "), std::string::npos);
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos);
  // Each file names its upload page; the summary counts what happened.
  EXPECT_NE(r.out.find("  page: " + m_service->BaseUrl() + "/g/upload/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 files: 2 ok, 1 not uploaded; 5.0 MiB sent in "), std::string::npos) << r.out;

  const std::string firstRun = r.out;

  // The same file again: the service holds it already, the CLI shows the link id.
  r = RunShell(Cli() + Quote(pathA), Err());
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  EXPECT_NE(r.out.find("(already held, link id "), std::string::npos) << r.out;

  EXPECT_NE(r.out.find("1 file: 1 ok (1 instant, 0 resumed); 0 B sent in "), std::string::npos) << r.out;

  // Each run opened one upload page, whatever the number of files; the
  // service has its reports.
  WaitFor([&] { return PagesOpened() >= 2; }, seconds(10), kPoll);
  std::istringstream pages(ReadFile(m_pages));
  std::string page;
  int opened = 0;
  while (std::getline(pages, page)) {
    ++opened;
    ASSERT_EQ(page.rfind(m_service->BaseUrl() + "/g/upload/", 0), 0u) << page;
    const std::string uuid = page.substr(page.rfind('/') + 1);
    // The CLI asks for an ended upload's reports in one request.
    EXPECT_EQ(m_service->Reports(uuid)["reports"].size(), 1u) << uuid;
    EXPECT_NE((firstRun + r.out).find("  page: " + page + "\n"), std::string::npos) << page;
  }
  EXPECT_EQ(opened, 2);
}

// Chunks of one file go side by side unless asked otherwise: auto starts with
// two in flight; --parallel N keeps exactly N; a value in the environment
// stands when no option is given; --bwlimit keeps the count fixed.
TEST_F(CliTest, ChunksSideBySideByDefault) {
  struct Case {
    std::string assignments, option;
    int64_t fewest, most;  // PUTs in flight at once, as the service saw them
  };
  const Case cases[] = {
      {"", "", 2, 16},
      {"", "--parallel 1 ", 1, 1},
      {"", "--parallel=3 ", 3, 3},
      {"CHUNKUP_PARALLEL_CHUNKS=1 ", "", 1, 1},
      // The cap holds for the whole process, however many PUTs share it: a
      // capped run keeps its chunks side by side.
      {"", "--bwlimit 200M ", 2, 16},
      {"", "--bwlimit 200M --parallel 2 ", 2, 2},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string bytes = RandomBytes(6 * size_t{4194304});  // new content: every chunk is sent
    const std::string path = m_dir.WriteFile("wide" + std::to_string(++k) + ".bin", bytes);
    m_service->Reset();
    ASSERT_TRUE(m_service->SetKnobs("delay_ms=200"));
    const Result r = RunShell(CliWithEnv(c.assignments) + "--service " + m_service->BaseUrl() + " --no-open " +
                                  c.option + Quote(path),
                              Err());
    EXPECT_EQ(r.status, 0) << c.option << r.out << ErrText();
    const Json::Value stats = m_service->Stats();
    EXPECT_EQ(stats["put_stored"].asInt64(), 6) << c.assignments << c.option;
    EXPECT_GE(stats["puts_in_flight_peak"].asInt64(), c.fewest) << c.assignments << c.option;
    EXPECT_LE(stats["puts_in_flight_peak"].asInt64(), c.most) << c.assignments << c.option;
  }
}

// --json prints each file's object as that file ends, every object with the
// same members; a refused commit names the status and the service's words.
TEST_F(CliTest, JsonOutputAndFailures) {
  const std::string bytes = RandomBytes(70000);
  const std::string path = m_dir.WriteFile("j.bin", bytes);
  const std::string missing = (m_dir.path() / "missing.bin").string();
  // Three chunks, each reply held back: the big file ends well after the small one.
  const std::string big = m_dir.WriteFile("big.bin", RandomBytes(2 * 4 * 1024 * 1024 + 5));
  ASSERT_TRUE(m_service->SetKnobs("delay_ms=600"));

  // Each line stamped with the time it came out. One chunk at a time, so the
  // big file's three PUTs come one after another whatever the tuner would pick.
  Result r = RunShell(Cli() + "--json --jobs 2 --parallel 1 " + Quote(path) + " " + Quote(missing) + " " + Quote(big) +
                          " | while IFS= read -r line; do printf '%s %s\\n' \"$(date +%s%3N)\" \"$line\"; done",
                      Err());
  EXPECT_EQ(r.status, 0) << r.out << ErrText();  // the pipe's status
  std::istringstream lines(r.out);
  std::string line;
  std::vector<Json::Value> objects;
  std::vector<long long> stamps;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    Json::Value value;
    ASSERT_TRUE(Json::Reader().parse(line.substr(space + 1), value)) << line;
    objects.push_back(value);
    stamps.push_back(std::stoll(line.substr(0, space)));
  }
  ASSERT_EQ(objects.size(), 3u) << r.out;
  // The missing file is found out before anything starts, the small file
  // ends next, the big one last and seconds later.
  EXPECT_EQ(objects[0]["path"].asString(), missing);
  EXPECT_EQ(objects[1]["path"].asString(), path);
  EXPECT_EQ(objects[2]["path"].asString(), big);
  EXPECT_GE(stamps[2] - stamps[1], 600) << r.out;

  EXPECT_EQ(objects[1]["state"].asString(), "ok");
  EXPECT_TRUE(objects[1]["ok"].asBool());
  EXPECT_EQ(objects[1]["fileSize"].asUInt64(), bytes.size());
  EXPECT_EQ(objects[1]["sentBytes"].asUInt64(), bytes.size());
  EXPECT_EQ(m_service->Get(objects[1]["url"].asString()), bytes);
  EXPECT_EQ(objects[1]["pageUrl"].asString().rfind(m_service->BaseUrl() + "/g/upload/", 0), 0u);
  EXPECT_FALSE(objects[1].isMember("error"));
  // The link id of a fresh upload is the one its URL holds.
  const std::string url = objects[1]["url"].asString();
  EXPECT_NE(url.find("/f/" + objects[1]["linkid"].asString() + "/j.bin"), std::string::npos) << url;
  EXPECT_FALSE(objects[1]["linkid"].asString().empty());
  EXPECT_EQ(objects[1]["exitReason"].asString(), "ok");
  EXPECT_FALSE(objects[0]["ok"].asBool());
  EXPECT_EQ(objects[0]["state"].asString(), "not-uploaded");
  EXPECT_EQ(objects[0]["exitReason"].asString(), "local-file");
  EXPECT_TRUE(objects[0]["url"].isNull());
  EXPECT_NE(objects[0]["error"].asString().find("No such file"), std::string::npos);
  EXPECT_NE(objects[0]["reason"].asString().find("No such file"), std::string::npos);
  // The same members in every object; "error" and "reason" only without a URL.
  for (const auto& object : objects) {
    std::vector<std::string> members = object.getMemberNames();
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [](const std::string& m) { return m == "error" || m == "reason"; }),
                  members.end());
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"exitReason", "file", "fileSize", "instant", "linkid", "ok", "pageUrl",
                                                 "path", "resumedBytes", "sentBytes", "state", "tries", "url"}));
    EXPECT_EQ(object.isMember("reason"), !object["ok"].asBool());
  }

  // A commit the service fails: no result URL, state "refused" (the
  // library's word for an HTTP error), status 5 (the service failed), and the
  // reason, on stderr, names the status and what the service said.
  const std::string other = m_dir.WriteFile("refused.bin", RandomBytes(3000));
  ASSERT_TRUE(m_service->SetKnobs("delay_ms=0&commit_status=500&commit_body=%7B%22error%22%3A%22database%20locked%22%7D"));
  r = RunShell(Cli() + "--retries 0 " + Quote(other), Err());
  EXPECT_EQ(r.status, 5) << r.out << ErrText();
  EXPECT_NE(ErrText().find("refused.bin: refused, no result URL: the service at " + m_service->HostPort() +
                           " answered 500 to the commit: database locked"),
            std::string::npos)
      << ErrText();
  EXPECT_EQ(r.out.find("database locked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 file: 0 ok, 1 failed;"), std::string::npos) << r.out;

  // --quiet: the result line and nothing else.
  m_service->Reset();
  r = RunShell(Cli() + "--quiet " + Quote(other), Err());
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  EXPECT_EQ(r.out.rfind(other + ": ok http://", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;  // the result and its page
}

// Usage errors end with status 2 and a message naming what is wrong, before
// anything is uploaded; --help and --version answer and exit 0.
TEST_F(CliTest, UsageVersionAndHelp) {
  const std::string path = m_dir.WriteFile("u.bin", "u");
  struct Case {
    std::string args;
    int status;
    std::string words;  // on stdout for status 0, on stderr otherwise
  };
  const Case cases[] = {
      {"", 2, "no file given"},
      {"--bogus " + Quote(path), 2, "unknown option '--bogus'"},
      {"--jobs 0 " + Quote(path), 2, "--jobs takes a whole number from 1 to 64, not '0'"},
      {"--jobs 65 " + Quote(path), 2, "not '65'"},
      {"-j 3x " + Quote(path), 2, "not '3x'"},
      {"--jobs", 2, "--jobs needs a number"},
      {"--service ftp://127.0.0.1:1 " + Quote(path), 2, "--service takes an http:// or https:// URL"},
      {"--service 127.0.0.1:0 " + Quote(path), 2, "--service takes an http:// or https:// URL or a host:port"},
      {"-j0 " + Quote(path), 2, "not '0'"},
      {"--retries 11 " + Quote(path), 2, "--retries takes a whole number from 0 to 10, not '11'"},
      {"--retries=x " + Quote(path), 2, "not 'x'"},
      {"--bwlimit 5x " + Quote(path), 2, "--bwlimit takes a rate such as 500k"},
      {"--bwlimit", 2, "--bwlimit needs a rate"},
      {"--service=http:// " + Quote(path), 2, "--service takes an http:// or https:// URL"},
      {"--service", 2, "--service needs a URL"},
      {"--parallel 0 " + Quote(path), 2, "--parallel takes 1 to 16 or auto, not '0'"},
      {"--parallel 17 " + Quote(path), 2, "not '17'"},
      {"--parallel=Auto " + Quote(path), 2, "not 'Auto'"},
      {"--parallel", 2, "--parallel needs a number or auto"},
      {"--help", 0, "--parallel N|auto"},
      {"--version", 0, std::string("chunkup ") + CHUNKUP_VERSION + "\n"},
      {"-V", 0, std::string("chunkup ") + CHUNKUP_VERSION + "\n"},
      {"--help", 0, "Usage: chunkup"},
      {"--help", 0, "--jobs N"},
      {"--help", 0, "--retries N"},
  };
  for (const auto& c : cases) {
    const Result r = RunShell(CliWithEnv("") + c.args, Err());
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << ErrText();
    const std::string text = c.status == 0 ? r.out : ErrText();
    EXPECT_NE(text.find(c.words), std::string::npos) << c.args << ": " << text;
  }
  EXPECT_EQ(m_service->Stats()["prepare"].asInt(), 0);
}

// A failed upload says why, in words naming the service and what went wrong.
TEST_F(CliTest, FailuresSayWhy) {
  const int deadPort = UnusedLoopbackPort();
  ASSERT_NE(deadPort, 0);
  const std::string dead = "127.0.0.1:" + std::to_string(deadPort);
  struct Case {
    std::string name;
    std::string service;  // --service value
    std::string knobs;    // service faults, or empty
    std::string state;
    std::string words;
    int status;  // the exit status
    std::string exitReason;
  };
  const Case cases[] = {
      {"nobody listening", "http://" + dead, "", "failed",
       "connection refused to " + dead + " (is the service running there?)", 5, "service"},
      {"prepare failed", m_service->BaseUrl(), "prepare_status=503&prepare_body=%7B%22error%22%3A%22full%22%7D",
       "refused", "the service at " + m_service->HostPort() + " answered 503 to the prepare request: full", 5,
       "service"},
      {"prepare refused", m_service->BaseUrl(), "prepare_status=403&prepare_body=%7B%22error%22%3A%22no%22%7D",
       "refused", "the service at " + m_service->HostPort() + " answered 403 to the prepare request: no", 4,
       "refused"},
      // A plain-HTTP service asked for HTTPS: the handshake fails, and the
      // upload does not fall back to plain HTTP.
      {"https to a plain service", "https://" + m_service->HostPort(), "", "failed",
       m_service->HostPort() + " does not speak HTTPS on that port", 5, "service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_service->Reset();
    if (!c.knobs.empty()) {
      ASSERT_TRUE(m_service->SetKnobs(c.knobs));
    }
    const std::string path = m_dir.WriteFile("why.bin", RandomBytes(5000));
    const Result r = RunShell(CliWithEnv("") + "--retries 0 --json --service " + c.service + " " + Quote(path), Err());
    EXPECT_EQ(r.status, c.status) << r.out << ErrText();
    Json::Value result;
    ASSERT_TRUE(Json::Reader().parse(r.out, result)) << r.out;
    EXPECT_FALSE(result["ok"].asBool());
    EXPECT_EQ(result["state"].asString(), c.state);
    EXPECT_EQ(result["exitReason"].asString(), c.exitReason);
    // The upload page, where there is one, is told how the upload ended.
    const std::string page = result["pageUrl"].isString() ? result["pageUrl"].asString() : "";
    if (!page.empty()) {
      const Json::Value reports = m_service->Reports(page.substr(page.rfind('/') + 1))["reports"];
      ASSERT_FALSE(reports.empty());
      EXPECT_NE(reports[reports.size() - 1]["query"].asString().find("&state=" + c.state), std::string::npos)
          << reports;
    }
    EXPECT_NE(result["reason"].asString().find(c.words), std::string::npos) << result["reason"].asString();
  }
  EXPECT_EQ(m_service->Stats()["commit"].asInt(), 0);
}

// Each kind of failure has its exit status; results go to stdout, every
// error to stderr, and each problem is said once.
TEST_F(CliTest, ExitStatusSaysWhatFailed) {
  const int deadPort = UnusedLoopbackPort();
  ASSERT_NE(deadPort, 0);
  const std::string ok = m_dir.WriteFile("fine.bin", RandomBytes(2000));
  std::filesystem::create_directories(m_dir.path() / "folder");
  struct Case {
    std::string name;
    std::string args;   // after the CLI and its --service
    std::string knobs;  // service faults, or empty
    int status;
    std::string err;    // on stderr, once
  };
  const Case cases[] = {
      {"all fine", Quote(ok), "", 0, ""},
      {"one missing, one fine", Quote(ok) + " nothing-here.bin", "", 1, "nothing-here.bin: No such file or directory"},
      {"usage", "--jobs 0 " + Quote(ok), "", 2, "--jobs takes a whole number"},
      {"only a missing file", "nothing-here.bin", "", 3, "nothing-here.bin: No such file or directory"},
      {"a folder without -r", "folder", "", 3, "folder: is a directory (-r uploads the files in it)"},
      {"refused", Quote(ok), "prepare_status=403&prepare_body=%7B%22error%22%3A%22not%20you%22%7D", 4,
       "answered 403 to the prepare request: not you"},
      {"service failed", "--retry-for 0 " + Quote(ok), "prepare_status=500", 5, "answered 500 to the prepare request"},
      {"nobody there", "--retry-for 0 --service 127.0.0.1:" + std::to_string(deadPort) + " " + Quote(ok), "", 5,
       "connection refused to 127.0.0.1:" + std::to_string(deadPort)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_service->Reset();
    if (!c.knobs.empty()) {
      ASSERT_TRUE(m_service->SetKnobs(c.knobs));
    }
    const Result r = RunShell("cd " + Quote(m_dir.path().string()) + " && " + Cli() + "--no-open " + c.args, Err());
    EXPECT_EQ(r.status, c.status) << r.out << ErrText();
    const std::string err = ErrText();
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    const size_t at = err.find(c.err);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(c.err, at + 1), std::string::npos) << "said twice:\n" << err;
    // stdout has results and the summary only: no reason for a failure.
    EXPECT_EQ(r.out.find(c.err), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no result URL"), std::string::npos) << r.out;
  }
}

// SIGTERM cancels like Ctrl-C and ends with 143.
TEST_F(CliTest, SigtermEndsWith143) {
  const std::string path = m_dir.WriteFile("slow.bin", RandomBytes(3 * 4 * 1024 * 1024));
  ASSERT_TRUE(m_service->SetKnobs("delay_ms=2000"));
  const Result r = RunShell(Cli() + "--no-open --json " + Quote(path) + " & pid=$!; sleep 1; kill -TERM $pid; wait $pid; "
                            "echo \"exit=$?\"",
                            Err(), 60);
  EXPECT_NE(r.out.find("exit=143"), std::string::npos) << r.out << ErrText();
  EXPECT_NE(r.out.find("\"exitReason\":\"interrupted\""), std::string::npos) << r.out;
}

// Empty files upload like any other: a folder whose only file is a
// .gitkeep goes up with -r. (Needs the library's record of an empty file.)
TEST_F(CliTest, EmptyFilesUpload) {
  const std::string empty = m_dir.WriteFile("empty.bin", "");
  std::filesystem::create_directories(m_dir.path() / "kept");
  m_dir.WriteFile("kept/.gitkeep", "");
  const Result r = RunShell("cd " + Quote(m_dir.path().string()) + " && " + Cli() + "--no-open --json -r " +
                                Quote(empty) + " kept",
                            Err());
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  std::istringstream lines(r.out);
  std::string line;
  int objects = 0;
  while (std::getline(lines, line)) {
    Json::Value value;
    ASSERT_TRUE(Json::Reader().parse(line, value)) << line;
    ++objects;
    EXPECT_TRUE(value["ok"].asBool()) << line;
    EXPECT_EQ(value["fileSize"].asUInt64(), 0u) << line;
    EXPECT_FALSE(value["linkid"].asString().empty()) << line;
    EXPECT_EQ(m_service->Get(value["url"].asString()), "") << line;
  }
  EXPECT_EQ(objects, 2) << r.out;
}

// A name that is not UTF-8 goes up under a lossless UTF-8 name, said once on
// stderr; the other files go up as they are.
TEST_F(CliTest, NamesThatAreNotUtf8) {
  const std::string bytes = RandomBytes(4000);
  const std::string odd = m_dir.WriteFile("caf\xe9 100%.txt", bytes);
  const std::string plain = m_dir.WriteFile("plain.txt", "plain");
  const Result r = RunShell(Cli() + "--no-open --json " + Quote(odd) + " " + Quote(plain), Err());
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  EXPECT_NE(ErrText().find("the name is not UTF-8; it is stored as caf%E9 100%25.txt"), std::string::npos)
      << ErrText();
  std::istringstream lines(r.out);
  std::string line;
  int ok = 0;
  while (std::getline(lines, line)) {
    Json::Value value;
    ASSERT_TRUE(Json::Reader().parse(line, value)) << line;
    ok += value["ok"].asBool();
    if (value["url"].asString().find("plain.txt") != std::string::npos) continue;
    EXPECT_NE(value["url"].asString().find("/caf%25E9%20100%2525.txt"), std::string::npos) << line;
    EXPECT_EQ(m_service->Get(value["url"].asString()), bytes);
  }
  EXPECT_EQ(ok, 2) << r.out;
}

// Which files go: --exclude/--include under -r, --files-from (with -0),
// stdin under --name, and one file named twice in two spellings.
TEST_F(CliTest, ChoosingFiles) {
  std::filesystem::create_directories(m_dir.path() / "src" / "build");
  m_dir.WriteFile("src/a.c", "a");
  m_dir.WriteFile("src/b.o", "b");
  m_dir.WriteFile("src/keep.o", "k");
  m_dir.WriteFile("src/build/c.c", "c");
  m_dir.WriteFile("list one.txt", "1");
  m_dir.WriteFile("list two.txt", "2");
  const std::string cd = "cd " + Quote(m_dir.path().string()) + " && ";
  struct Case {
    std::string name;
    std::string command;  // after cd; "CLI " is the CLI with its --service
    std::vector<std::string> uploaded;  // the names in the result lines
  };
  const Case cases[] = {
      {"filters", "CLI -r --include keep.o --exclude '*.o' --exclude build/ src", {"src/a.c", "src/keep.o"}},
      {"files-from, NUL-separated", "printf 'list one.txt\\0list two.txt\\0' | CLI -0 --files-from -",
       {"list one.txt", "list two.txt"}},
      {"files-from, lines", "printf 'list one.txt\\nsrc/a.c\\n' > names && CLI --files-from names",
       {"list one.txt", "src/a.c"}},
      {"stdin", "printf 'from a pipe' | CLI --name piped.txt -", {"-"}},
      {"twice in two spellings", "CLI src/a.c ./src/../src/a.c", {"src/a.c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = c.command;
    command.replace(command.find("CLI "), 4, Cli() + "--no-open ");
    const Result r = RunShell(cd + command, Err());
    EXPECT_EQ(r.status, 0) << r.out << ErrText();
    std::vector<std::string> uploaded;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t at = line.find(": ok http");
      if (at != std::string::npos) uploaded.push_back(line.substr(0, at));
    }
    EXPECT_EQ(uploaded, c.uploaded) << r.out;
    if (c.name == "stdin") {
      const size_t at = r.out.find(": ok ");
      const std::string url = r.out.substr(at + 5, r.out.find(' ', at + 5) - at - 5);
      EXPECT_NE(url.find("/piped.txt"), std::string::npos) << url;
      EXPECT_EQ(m_service->Get(url), "from a pipe");
    }
  }
}

// A five-second outage is carried by the default --retry-for; TLS against a
// plain port is not tried again.
TEST_F(CliTest, RetriesCarryAnOutage) {
  const std::string bytes = RandomBytes(4 * 1024 * 1024 + 9);
  const std::string path = m_dir.WriteFile("outage.bin", bytes);
  m_service->Kill();
  Result r;
  std::thread cli([&] { r = RunShell(Cli() + "--no-open --json " + Quote(path), Err(), 120); });
  std::this_thread::sleep_for(std::chrono::seconds(5));
  m_service->Restart();
  cli.join();
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  Json::Value result;
  ASSERT_TRUE(Json::Reader().parse(r.out, result)) << r.out;
  EXPECT_GT(result["tries"].asInt(), 1);
  EXPECT_EQ(m_service->Get(result["url"].asString()), bytes);

  const auto start = std::chrono::steady_clock::now();
  r = RunShell(CliWithEnv("") + "--no-open --json --service https://" + m_service->HostPort() + " " + Quote(path),
               Err(), 120);
  EXPECT_EQ(r.status, 5) << r.out << ErrText();
  ASSERT_TRUE(Json::Reader().parse(r.out, result)) << r.out;
  EXPECT_EQ(result["tries"].asInt(), 1) << r.out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The upload page opens only where a browser can show it; the reports reach
// the web site either way.
TEST_F(CliTest, OpensThePageOnlyWithADisplay) {
  struct Case {
    std::string name;
    std::string env;    // assignments in front of the command
    std::string flags;  // CLI options
    int opened;
  };
  const Case cases[] = {
      {"X display", "", "", 1},
      {"no display", "-u DISPLAY ", "", 0},
      {"Wayland only", "-u DISPLAY WAYLAND_DISPLAY=wayland-0 ", "", 1},
      {"--no-open with a display", "", "--no-open ", 0},
      {"no display, the user asks for the page", "-u DISPLAY CHUNKUP_OPEN_PAGE=1 ", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int pagesBefore = PagesOpened();
    const int reportsBefore = m_service->Stats()["report"].asInt();
    const std::string path = m_dir.WriteFile("page.bin", RandomBytes(3000));
    const Result r = RunShell(CliWithEnv("env " + c.env) + c.flags + "--service " + m_service->BaseUrl() + " " +
                                  Quote(path),
                              Err());
    EXPECT_EQ(r.status, 0) << r.out << ErrText();
    // xdg-open runs detached from the library: give it a moment to write.
    if (c.opened > 0) WaitFor([&] { return PagesOpened() > pagesBefore; }, seconds(10), kPoll);
    EXPECT_EQ(PagesOpened() - pagesBefore, c.opened);
    EXPECT_EQ(m_service->Stats()["report"].asInt() - reportsBefore, 1);  // one request (CHUNKUP_SINGLE_REPORT)
  }
}

// Hundreds of files: with the default --jobs only a few upload at once, so a
// small descriptor limit that hundreds of simultaneous uploads would exhaust
// is enough, and every file arrives. With --jobs 1 the next file starts only
// when the one before it is done.
TEST_F(CliTest, ManyFilesWaitTheirTurn) {
  constexpr int kFiles = 300;
  const auto dir = m_dir.path() / "many";
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    files.emplace_back(name, RandomBytes(100 + static_cast<size_t>(i)));
    m_dir.WriteFile("many/" + name, files.back().second);
  }
  Result r = RunShell("cd " + Quote(dir.string()) + " && ulimit -n 64 && " + Cli() + "--no-open *.bin", Err(), 240);
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 4000) << ErrText();
  for (const auto& [name, bytes] : files) {
    const std::string prefix = "\n" + name + ": ok ";
    const size_t at = r.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << name;
    const size_t start = at + prefix.size();
    const std::string url = r.out.substr(start, r.out.find_first_of(" \n", start) - start);
    EXPECT_EQ(m_service->Get(url), bytes) << name;
  }

  ASSERT_TRUE(m_service->SetKnobs("delay_ms=100"));
  const std::string first = m_dir.WriteFile("first.bin", RandomBytes(2000));
  const std::string second = m_dir.WriteFile("second.bin", RandomBytes(2000));
  r = RunShell(Cli() + "--no-open --jobs 1 " + Quote(first) + " " + Quote(second), Err());
  ASSERT_EQ(r.status, 0) << r.out << ErrText();
  const size_t firstDone = r.out.find(first + ": 100% (2.0 KiB of 2.0 KiB), done");
  ASSERT_NE(firstDone, std::string::npos) << r.out;
  EXPECT_GT(r.out.find(second + ": "), firstDone) << r.out;
}

// --jobs auto (the default) against a service that is slow to answer: small
// files then spend their time waiting, so more at once help and the count
// grows; under a --bwlimit the rate is the cap's whatever the count, so the
// count it tried goes back down. -v tells each change.
TEST_F(CliTest, JobsAutoGrowsWhileMoreHelpAndShrinksWhenTheyStop) {
  struct Case {
    const char* name;
    const char* knobs;
    std::string flags;
    int files;
    size_t bytes;
  };
  const Case cases[] = {
      {"answers after 100 ms", "delay_ms=100", "", 40, 1000},
      {"a cap of 512 KiB/s", "delay_ms=0", "--bwlimit 512k ", 48, 32 * 1024},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "auto" + std::to_string(++k);
    std::filesystem::create_directories(m_dir.path() / folder);
    for (int i = 0; i < c.files; ++i) m_dir.WriteFile(folder + "/f" + std::to_string(i) + ".bin", RandomBytes(c.bytes));
    m_service->Reset();
    ASSERT_TRUE(m_service->SetKnobs(c.knobs));
    const Result r = RunShell(Cli() + "--no-open -q -v -r " + c.flags + Quote((m_dir.path() / folder).string()),
                              Err(), 120);
    ASSERT_EQ(r.status, 0) << r.out << ErrText();
    EXPECT_EQ(m_service->Stats()["commit"].asInt(), c.files);
    std::vector<int> counts;
    std::istringstream err(ErrText());
    for (std::string line; std::getline(err, line);) {
      const std::string said = "chunkup: files at once: ";
      if (line.rfind(said, 0) == 0) counts.push_back(std::stoi(line.substr(said.size())));
    }
    ASSERT_FALSE(counts.empty()) << ErrText();
    EXPECT_EQ(counts.front(), 8);  // from four
    if (k == 1) {
      EXPECT_GE(*std::max_element(counts.begin(), counts.end()), 16);
    } else {
      EXPECT_LT(counts.back(), *std::max_element(counts.begin(), counts.end())) << "never went back down";
    }
  }
}

// -r uploads the files under a directory; names that repeat in different
// folders are uploaded each and the user is told they share a name.
TEST_F(CliTest, RecursiveDirectories) {
  const std::string x1 = RandomBytes(1500), x2 = RandomBytes(1600), c = RandomBytes(1700);
  std::filesystem::create_directories(m_dir.path() / "tree" / "a");
  std::filesystem::create_directories(m_dir.path() / "tree" / "b");
  m_dir.WriteFile("tree/a/x.txt", x1);
  m_dir.WriteFile("tree/b/x.txt", x2);
  m_dir.WriteFile("tree/c.bin", c);
  const std::string cd = "cd " + Quote(m_dir.path().string()) + " && ";
  Result r = RunShell(cd + Cli() + "--no-open tree", Err());
  EXPECT_EQ(r.status, 3) << r.out << ErrText();
  EXPECT_NE(ErrText().find("chunkup: tree: is a directory (-r uploads the files in it)"), std::string::npos)
      << ErrText();

  r = RunShell(cd + Cli() + "--no-open -r tree", Err());
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  EXPECT_NE(ErrText().find("chunkup: note: 2 files are named x.txt (tree/a/x.txt, tree/b/x.txt); the service keeps "
                           "only the name"),
            std::string::npos)
      << ErrText();
  for (const auto& [shown, bytes] : {std::pair{std::string("tree/a/x.txt"), x1}, std::pair{std::string("tree/b/x.txt"), x2},
                                     std::pair{std::string("tree/c.bin"), c}}) {
    const std::string prefix = shown + ": ok ";
    const size_t at = r.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t start = at + prefix.size();
    const std::string url = r.out.substr(start, r.out.find_first_of(" \n", start) - start);
    EXPECT_EQ(m_service->Get(url), bytes) << url;
  }
}

// chunkup ls lists what the service holds; chunkup rm deletes by link id.
TEST_F(CliTest, ListAndRemove) {
  const std::string bytes = RandomBytes(3000);
  const std::string path = m_dir.WriteFile("kept.bin", bytes);
  Result r = RunShell(Cli() + "--no-open --json " + Quote(path), Err());
  ASSERT_EQ(r.status, 0) << r.out << ErrText();
  Json::Value uploaded;
  ASSERT_TRUE(Json::Reader().parse(r.out, uploaded)) << r.out;
  const std::string url = uploaded["url"].asString();
  const std::string linkId = url.substr(url.find("/f/") + 3, url.find('/', url.find("/f/") + 3) - url.find("/f/") - 3);

  const std::string admin = CliWithEnv("");
  r = RunShell(admin + "ls --service " + m_service->HostPort(), Err());
  EXPECT_EQ(r.status, 0) << ErrText();
  EXPECT_NE(r.out.find(linkId + "  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  kept.bin  " + url + "\n"), std::string::npos) << r.out;
  r = RunShell(admin + "ls --json --service " + m_service->BaseUrl(), Err());
  Json::Value listed;
  ASSERT_TRUE(Json::Reader().parse(r.out, listed)) << r.out;
  EXPECT_EQ(listed["linkid"].asString(), linkId);
  EXPECT_EQ(listed["size"].asInt(), 3000);

  r = RunShell(admin + "rm --service " + m_service->BaseUrl() + " " + linkId + " not-hex", Err());
  EXPECT_EQ(r.status, 1) << r.out << ErrText();
  EXPECT_EQ(r.out, linkId + ": deleted\n");
  EXPECT_NE(ErrText().find("chunkup rm: not-hex: not a link id"), std::string::npos) << ErrText();
  long status = 0;
  m_service->Get(url, &status);
  EXPECT_EQ(status, 404);
  r = RunShell(admin + "rm --service " + m_service->BaseUrl() + " " + linkId, Err());
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(ErrText().find("chunkup rm: " + linkId + ": no such file"), std::string::npos) << ErrText();

  // rm takes the URL an upload printed as well.
  const std::string other = m_dir.WriteFile("by-url.bin", RandomBytes(1000));
  r = RunShell(Cli() + "--no-open --json " + Quote(other), Err());
  ASSERT_TRUE(Json::Reader().parse(r.out, uploaded)) << r.out;
  r = RunShell(admin + "rm --service " + m_service->BaseUrl() + " " + Quote(uploaded["url"].asString()), Err());
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  EXPECT_EQ(r.out, uploaded["linkid"].asString() + ": deleted\n");
  m_service->Get(uploaded["url"].asString(), &status);
  EXPECT_EQ(status, 404);

  // A service that takes this client for a remote one wants the admin token.
  ASSERT_TRUE(m_service->SetKnobs("remote_admin=1"));
  r = RunShell(admin + "ls --service " + m_service->BaseUrl(), Err());
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(ErrText().find("chunkup ls: the service answered 403: "), std::string::npos) << ErrText();
  EXPECT_NE(ErrText().find("CHUNKUP_ADMIN_TOKEN"), std::string::npos) << ErrText();
}

// A Linux file name may hold a line feed or an escape sequence: the upload and
// its reports must still go through, and the terminal output stays clean.
TEST_F(CliTest, ControlCharactersInFileNames) {
  const std::string name = "ctl\n\x1b[31m\r.bin";
  const std::string bytes = RandomBytes(2048);
  const std::string path = m_dir.WriteFile(name, bytes);
  Result r = RunShell("cd " + Quote(m_dir.path().string()) + " && " + Cli() + Quote(name), Err());
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ctl??[31m?.bin: ok http://"), std::string::npos) << r.out;

  // xdg-open runs detached from the CLI: give it a moment to write.
  WaitFor([&] { return PagesOpened() > 0; }, seconds(10), kPoll);
  std::string page;
  std::getline(std::istringstream(ReadFile(m_pages)) >> std::ws, page);
  ASSERT_FALSE(page.empty());
  const Json::Value reports = m_service->Reports(page.substr(page.rfind('/') + 1))["reports"];
  ASSERT_EQ(reports.size(), 1u);  // one request (CHUNKUP_SINGLE_REPORT)
  for (const auto& report : reports) EXPECT_EQ(report["name"].asString(), name);
}

// tmux on a private socket, removed at the end.
class Tmux {
 public:
  explicit Tmux(std::string socket) : m_socket(std::move(socket)) {}
  ~Tmux() { std::system(("tmux -L " + m_socket + " kill-server 2>/dev/null").c_str()); }
  bool Start(const std::string& command, int columns = 150, int rows = 20) {
    return std::system(("tmux -L " + m_socket + " -f /dev/null new-session -d -s cli -x " + std::to_string(columns) +
                        " -y " + std::to_string(rows) + " " + Quote(command))
                           .c_str()) == 0;
  }
  // The screen row by row; `joined` glues rows that the terminal wrapped.
  // `history` adds the rows scrolled off the top.
  std::string Screen(bool joined = false, bool history = false) {
    std::string out;
    FILE* pipe = popen(("tmux -L " + m_socket + " capture-pane -p " + (joined ? "-J " : "") +
                        (history ? "-S -200 " : "") + "-t cli")
                           .c_str(),
                       "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    return out;
  }
  void Keys(const std::string& keys) {
    std::system(("tmux -L " + m_socket + " send-keys -t cli " + keys).c_str());
  }

 private:
  std::string m_socket;
};

TEST_F(CliTest, TerminalShowsProgressAndCtrlCCancels) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  // Five chunks, each reply held back, so the upload lasts several seconds.
  const std::string path = m_dir.WriteFile("slow.bin", RandomBytes(5 * 4 * 1024 * 1024));
  const std::string done = (m_dir.path() / "exit.txt").string();
  ASSERT_TRUE(m_service->SetKnobs("delay_ms=700"));

  Tmux tmux("chunkup-cli-test-" + std::to_string(getpid()));
  ASSERT_TRUE(tmux.Start(Cli() + Quote(path) + "; echo \"exit=$?\" > " + Quote(done) + "; sleep 120"));

  // A live bar with a percentage and a speed, while the upload runs.
  std::string screen;
  ASSERT_TRUE(WaitFor(
      [&] {
        screen = tmux.Screen();
        return screen.find("slow.bin") != std::string::npos && screen.find("[##") != std::string::npos &&
               screen.find("uploading") != std::string::npos;
      },
      seconds(60), kPoll))
      << screen;
  EXPECT_NE(screen.find("iB/s"), std::string::npos) << screen;
  EXPECT_EQ(ReadFile(done), "");

  tmux.Keys("C-c");
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(done).empty(); }, seconds(60), kPoll)) << tmux.Screen();
  EXPECT_EQ(ReadFile(done), "exit=130\n") << tmux.Screen();
  screen = tmux.Screen();
  EXPECT_NE(screen.find("slow.bin: cancelled, no result URL"), std::string::npos) << screen;
  // The cancel stopped the transfer: not every chunk reached the service.
  const int stored = m_service->Stats()["put_stored"].asInt();
  EXPECT_LT(stored, 5);

  // Run again: the chunks already there are not sent again, and the output
  // says how much the service held.
  ASSERT_TRUE(m_service->SetKnobs("delay_ms=100"));
  const Result again = RunShell("cd " + Quote(m_dir.path().string()) + " && " + Cli() + "--no-open slow.bin", Err());
  EXPECT_EQ(again.status, 0) << again.out << ErrText();
  EXPECT_EQ(m_service->Stats()["put_stored"].asInt(), 5) << again.out;
  if (stored > 0) {
    const std::string held = std::to_string(stored * 4) + ".0 MiB of 20.0 MiB already on the service";
    // The live note, when a poll caught the upload under way, never claims more.
    const std::string note = "slow.bin: resuming, at least ";
    if (const size_t at = again.out.find(note); at != std::string::npos) {
      EXPECT_LE(std::stod(again.out.substr(at + note.size())), stored * 4.0) << again.out;
    }
    EXPECT_NE(again.out.find("(resumed: " + held + ")"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("1 file: 1 ok (0 instant, 1 resumed); " + std::to_string((5 - stored) * 4) +
                             ".0 MiB sent in "),
              std::string::npos)
        << again.out;
  }
}

// The service goes away and comes back: the failed file is tried again
// after a growing pause and then finishes, sending only what is missing.
TEST_F(CliTest, RetriesAcrossAServiceRestart) {
  const std::string bytes = RandomBytes(2 * 4 * 1024 * 1024 + 77);
  const std::string path = m_dir.WriteFile("outage.bin", bytes);
  m_service->Kill();
  Result r;
  std::thread cli([&] { r = RunShell(Cli() + "--no-open --retries 4 " + Quote(path), Err()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  m_service->Restart();
  cli.join();
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  EXPECT_NE(r.out.find("outage.bin: 0% (0 B of 8.0 MiB), retry in "), std::string::npos) << r.out;
  const std::string prefix = "outage.bin: ok ";
  const size_t at = r.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.out;
  const size_t start = at + prefix.size();
  const size_t end = r.out.find(' ', start);
  EXPECT_EQ(m_service->Get(r.out.substr(start, end - start)), bytes);
  EXPECT_NE(r.out.find(" tries)\n", end), std::string::npos) << r.out;

  // Without retries the first failure is the end, and the reason says
  // whom the library could not reach.
  m_service->Kill();
  r = RunShell(Cli() + "--no-open --retries 0 " + Quote(path), Err());
  EXPECT_EQ(r.status, 5) << r.out << ErrText();
  EXPECT_NE(ErrText().find("outage.bin: failed, no result URL: connection refused to " + m_service->HostPort()),
            std::string::npos)
      << ErrText();
  EXPECT_EQ(r.out.find("retry in"), std::string::npos) << r.out;
}

// -v prints every request the library makes; a log the user asked for is
// kept and gets the same lines.
TEST_F(CliTest, VerboseShowsEachRequest) {
  const std::string path = m_dir.WriteFile("v.bin", RandomBytes(4 * 1024 * 1024 + 1));
  const std::string log = (m_dir.path() / "requests.log").string();
  const Result r = RunShell(CliWithEnv("CHUNKUP_LOG=" + Quote(log) + " ") + "-v --no-open --service " +
                                m_service->HostPort() + " " + Quote(path),
                            Err());
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  const std::string err = ErrText();
  const std::string base = m_service->BaseUrl();
  for (const std::string& words : std::vector<std::string>{
           "chunkup: " + path + ": task=1 attempt=1 POST " + base + "/anonymous/prepare_put status=200 ",
        "chunkup: " + path + ": task=1 attempt=1 PUT " + base + "/chunks/", " status=200 sent=4194304 ",
        " status=200 sent=1 ", "chunkup: " + path + ": task=1 attempt=1 POST " + base + "/anonymous/commit_put status=200 ",
        "chunkup: " + path + ": task=1 attempt=1 POST " + base + "/g/receive/"}) {
    EXPECT_NE(err.find(words), std::string::npos) << words << "\n" << err;
  }
  const std::string logged = ReadFile(log);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 5) << logged;  // prepare, 2 PUTs, commit, one report
}

// Three files at several terminal widths: one line per file, redrawn in
// place, never wider than the terminal (a wrapped line would make every
// redraw land on the wrong rows and leave stale bars behind). Wide terminals
// show sizes, rate and ETA; 40 columns still show a bar.
TEST_F(CliTest, TerminalBarsFitTheWidth) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    int columns;
    int barCells;      // 0: no bar expected
    bool detail;       // sizes, rate and ETA while uploading
  };
  const Case cases[] = {{40, 10, false}, {80, 10, false}, {150, 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    // Fresh bytes for every width, so each run really uploads.
    const std::vector<std::string> names = {"one.bin", "two.bin", "a rather longer third name.bin"};
    const std::vector<size_t> sizes = {3 * 4 * 1024 * 1024 + 1, 4 * 1024 * 1024 + 1, 12345};
    for (size_t i = 0; i < names.size(); ++i) m_dir.WriteFile(names[i], RandomBytes(sizes[i]));
    const std::string done = (m_dir.path() / ("exit-" + std::to_string(c.columns) + ".txt")).string();
    ASSERT_TRUE(m_service->SetKnobs("delay_ms=400"));

    Tmux tmux("chunkup-cli-test-" + std::to_string(getpid()));
    ASSERT_TRUE(tmux.Start("cd " + Quote(m_dir.path().string()) + " && " + Cli() + "--no-open " + Quote(names[0]) +
                               " " + Quote(names[1]) + " " + Quote(names[2]) + "; echo \"exit=$?\" > " + Quote(done) +
                               "; sleep 120",
                           c.columns));
    std::string screen;
    if (c.detail) {
      // While the big file moves: bytes of its total, a rate and an ETA. The
      // small file may get there first while the big one is still hashing
      // (slow under the sanitizers), so wait for the big file's total.
      EXPECT_TRUE(WaitFor(
          [&] {
            screen = tmux.Screen();
            return screen.find("/12.0 MiB") != std::string::npos && screen.find("uploading") != std::string::npos &&
                   screen.find("ETA ") != std::string::npos && screen.find("/s") != std::string::npos;
          },
          seconds(60), kPoll))
          << screen;
    }
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(done).empty(); }, seconds(120), kPoll)) << tmux.Screen();
    EXPECT_EQ(ReadFile(done), "exit=0\n") << tmux.Screen();

    screen = tmux.Screen(false, true);  // the results may push the block off the screen
    std::istringstream rows(screen);
    std::string row;
    int bars = 0;
    const std::string fullBar = "[" + std::string(static_cast<size_t>(c.barCells), '#') + "]";
    while (std::getline(rows, row)) {
      if (row.find("100%") == std::string::npos) continue;
      ++bars;
      EXPECT_LT(static_cast<int>(row.size()), c.columns) << row;  // ASCII names: bytes are columns
      EXPECT_NE(row.find(fullBar), std::string::npos) << row;
      EXPECT_NE(row.find("done"), std::string::npos) << row;
    }
    EXPECT_EQ(bars, 3) << screen;
    // The summary after the block, read with wrapped rows joined.
    const std::string joined = tmux.Screen(true);
    for (const std::string& name : names) {
      EXPECT_NE(joined.find(name + ": ok " + m_service->BaseUrl() + "/"), std::string::npos) << joined;
    }
  }

  // The same files again at 40 columns: each is instant, and the longest
  // state word is shown whole.
  const std::string done = (m_dir.path() / "exit-again.txt").string();
  Tmux tmux("chunkup-cli-test-again-" + std::to_string(getpid()));
  ASSERT_TRUE(tmux.Start("cd " + Quote(m_dir.path().string()) + " && " + Cli() +
                             "--no-open one.bin two.bin 'a rather longer third name.bin'; echo \"exit=$?\" > " +
                             Quote(done) + "; sleep 120",
                         40, 40));
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(done).empty(); }, seconds(60), kPoll)) << tmux.Screen();
  const std::string screen = tmux.Screen(false, true);
  std::istringstream rows(screen);
  std::string row;
  int instant = 0;
  while (std::getline(rows, row)) {
    if (row.find("100%") == std::string::npos) continue;
    EXPECT_LT(static_cast<int>(row.size()), 40) << row;
    instant += row.find("done (instant)") != std::string::npos;
  }
  EXPECT_EQ(instant, 3) << screen;
}

// A terminal made narrower and wider while the bars run: the block is
// redrawn in place each time, and no stale copy is left on the screen (a
// terminal that re-wraps lines on a resize may push the old block's first
// rows into its scroll-back, out of reach). Names are cut in the middle, so
// names that share an end stay told apart.
TEST_F(CliTest, RedrawsInPlaceAfterAResize) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  const std::vector<std::string> names = {"reports-2024-summary.pdf", "backups-2024-summary.pdf", "c.bin"};
  for (const auto& name : names) m_dir.WriteFile(name, RandomBytes(2 * 4 * 1024 * 1024 + 1));
  ASSERT_TRUE(m_service->SetKnobs("delay_ms=700"));
  const std::string done = (m_dir.path() / "exit.txt").string();
  Tmux tmux("chunkup-cli-resize-" + std::to_string(getpid()));
  ASSERT_TRUE(tmux.Start("cd " + Quote(m_dir.path().string()) + " && " + Cli() + "--no-open --parallel 1 " +
                             Quote(names[0]) + " " + Quote(names[1]) + " " + Quote(names[2]) + "; echo \"exit=$?\" > " +
                             Quote(done) + "; sleep 120",
                         150, 30));
  ASSERT_TRUE(WaitFor([&] { return tmux.Screen().find("uploading") != std::string::npos; }, seconds(60), kPoll))
      << tmux.Screen();
  std::string narrow;
  for (int columns : {40, 100, 40}) {
    std::system(("tmux -L chunkup-cli-resize-" + std::to_string(getpid()) + " resize-window -t cli -x " +
                 std::to_string(columns))
                    .c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    if (columns == 40) narrow = tmux.Screen();
  }
  // At 40 columns both long names keep their distinct starts.
  EXPECT_NE(narrow.find("rep...."), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("bac...."), std::string::npos) << narrow;
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(done).empty(); }, seconds(120), kPoll)) << tmux.Screen();
  EXPECT_EQ(ReadFile(done), "exit=0\n") << tmux.Screen();
  const std::string all = tmux.Screen();
  std::istringstream rows(all);
  std::string row;
  int bars = 0;
  while (std::getline(rows, row)) bars += row.find('%') != std::string::npos && row.find(": ok ") == std::string::npos;
  EXPECT_EQ(bars, 3) << all;
}

// --dry-run: one prepare per file says what would be sent; no chunk, no
// commit, and no file record is left behind (the link a held file's prepare
// records is taken back).
TEST_F(CliTest, DryRunSendsNoChunk) {
  const std::string held = RandomBytes(4 * 1024 * 1024 + 10);
  const std::string heldPath = m_dir.WriteFile("held.bin", held);
  const std::string fresh = m_dir.WriteFile("fresh.bin", RandomBytes(2 * 4 * 1024 * 1024 + 3));
  // Shares its first chunk with held.bin.
  const std::string half = m_dir.WriteFile("half.bin", held.substr(0, 4 * 1024 * 1024) + RandomBytes(99));
  Result r = RunShell(Cli() + "--no-open -q " + Quote(heldPath), Err());
  ASSERT_EQ(r.status, 0) << r.out << ErrText();
  const int stored = m_service->Stats()["put_stored"].asInt();
  const Result before = RunShell(CliWithEnv("") + "ls --service " + m_service->BaseUrl(), Err());

  r = RunShell(Cli() + "--dry-run " + Quote(heldPath) + " " + Quote(fresh) + " " + Quote(half), Err());
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  EXPECT_NE(r.out.find("held.bin: held already, nothing would be sent (4.0 MiB)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fresh.bin: would send 3 of 3 chunks, 8.0 MiB of 8.0 MiB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("half.bin: would send 1 of 2 chunks, 99 B of 4.0 MiB"), std::string::npos) << r.out;
  const Json::Value stats = m_service->Stats();
  EXPECT_EQ(stats["put_stored"].asInt(), stored);
  EXPECT_EQ(stats["commit"].asInt(), 1);  // the first, real upload's
  const Result after = RunShell(CliWithEnv("") + "ls --service " + m_service->BaseUrl(), Err());
  EXPECT_EQ(after.out, before.out);
}

// A try that fails after some chunks went up is followed by one that
// resumes: the result gives what the service held when that try began, the
// same try the "resuming" note speaks of, and the bytes of both tries.
TEST_F(CliTest, ResumedBytesOfARetryThatResumed) {
  const uint64_t chunk = 4 * 1024 * 1024;
  const std::string bytes = RandomBytes(5 * chunk + 7);
  const std::string path = m_dir.WriteFile("again.bin", bytes);
  ASSERT_TRUE(m_service->SetKnobs("delay_ms=300"));
  Result r;
  std::thread cli([&] { r = RunShell(Cli() + "--no-open --json --parallel 1 " + Quote(path), Err(), 120); });
  // Once a chunk is stored, the next six PUTs (all the attempts of the next
  // chunk) fail: the first try ends with one chunk on the service.
  const bool stored = WaitFor([&] { return m_service->Stats()["put_stored"].asInt() >= 1; }, seconds(60), kPoll);
  const bool set = m_service->SetKnobs("delay_ms=0&put_status=503&put_count=6");
  cli.join();
  ASSERT_TRUE(stored && set);
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  Json::Value result;
  ASSERT_TRUE(Json::Reader().parse(r.out, result)) << r.out;
  EXPECT_EQ(result["tries"].asInt(), 2) << r.out;
  const uint64_t held = result["resumedBytes"].asUInt64();
  EXPECT_GE(held, chunk) << r.out;
  EXPECT_EQ(result["sentBytes"].asUInt64(), bytes.size()) << r.out;  // over both tries
  EXPECT_EQ(m_service->Get(result["url"].asString()), bytes);
}

// A file that changes while it is sent: the service refuses the chunk whose
// bytes no longer match the key, and the next try reads the file again and
// stores what it holds now.
TEST_F(CliTest, AFileThatChangedIsReadAgain) {
  const uint64_t chunk = 4 * 1024 * 1024;
  const std::string path = m_dir.WriteFile("moving.bin", RandomBytes(3 * chunk));
  ASSERT_TRUE(m_service->SetKnobs("delay_ms=400"));
  Result r;
  std::thread cli([&] { r = RunShell(Cli() + "--no-open --json --parallel 1 " + Quote(path), Err(), 120); });
  // Once the first chunk is in, the last one changes (same size, new bytes).
  const bool first = WaitFor([&] { return m_service->Stats()["put_stored"].asInt() >= 1; }, seconds(60), kPoll);
  const std::string now = RandomBytes(chunk);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(2 * chunk));
    file.write(now.data(), static_cast<std::streamsize>(now.size()));
  }
  ASSERT_TRUE(m_service->SetKnobs("delay_ms=0"));
  cli.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(r.status, 0) << r.out << ErrText();
  Json::Value result;
  ASSERT_TRUE(Json::Reader().parse(r.out, result)) << r.out;
  EXPECT_GE(result["tries"].asInt(), 2) << r.out;
  EXPECT_EQ(m_service->Get(result["url"].asString()), ReadFile(path));
}

}  // namespace
}  // namespace chunkup::testing
