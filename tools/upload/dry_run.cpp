/*
 * Works out, without sending any chunk, what an upload of each file would cost. It hashes the file
 * into chunk keys, sends one prepare request naming them, and reads from the answer whether the
 * service holds the whole file or which chunks it asks for. Ask does this for one file and packs
 * what it learned into an Answer. DryRun only formats that Answer per file, as JSON or text, and
 * folds the outcomes into the exit status. For a held file, the prepare's new link record is
 * deleted inside Ask before it returns.
 */
#include "tools/upload/dry_run.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/wire.h"
#include "tools/admin/service_client.h"
#include "tools/output/text.h"
#include "tools/output/units.h"
#include "tools/service_address.h"

namespace chunkup::cli {
namespace {

// One size both splits the file and fills the request's chunkSize, so the keys and the size the
// service is told always agree.
constexpr size_t kChunkBytes = kChunkSize;
// What the service takes as the file's path: its name under this folder.
constexpr const char* kPathPrefix = "home/";

// Standard base64url with '=' padding: three input bytes become four characters, and a short last
// group pads. A 20-byte SHA-1 gives six full groups plus two bytes, so 28 characters ending in one
// '='.
std::string Base64Url(const unsigned char* bytes, size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < length; i += 3) {
    // Bytes past the end are read as zero and never touched, so a short last group reads nothing
    // beyond `length`.
    const unsigned v = bytes[i] << 16 | (i + 1 < length ? bytes[i + 1] << 8 : 0) | (i + 2 < length ? bytes[i + 2] : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < length ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < length ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// What Ask learned about one file; `outcome` stays kOk unless the file cannot be read or the
// prepare gets no usable answer.
struct Answer {
  bool asked = false;  // the service answered the prepare
  bool held = false;   // it holds the whole file
  size_t chunks = 0;
  size_t missing = 0;  // chunks it asks for
  uint64_t sendBytes = 0;
  uint64_t size = 0;
  std::string linkId;
  std::string problem;  // why there is no answer
  std::string note;     // a record the dry run could not take back
  Outcome outcome = Outcome::kOk;
};

Answer Ask(const Job& job, const AdminTarget& target) {
  Answer answer;
  std::vector<std::string> keys;
  if (!ChunkKeys(job.path, &keys, &answer.size, &answer.problem)) {
    answer.outcome = Outcome::kLocalFile;
    return answer;
  }
  answer.chunks = keys.size();
  Json::Value document(Json::objectValue);
  // Only the last path part goes up: "/data/x/report.pdf" becomes "home/report.pdf".
  document["path"] = kPathPrefix + job.path.substr(job.path.rfind('/') + 1);
  Json::Value list(Json::arrayValue);
  for (const auto& key : keys) list.append(key);
  document["keys"] = list;
  document["chunkSize"] = static_cast<Json::Int>(kChunkBytes);
  // The size is sent as a decimal string, not a JSON number.
  document["fileSize"] = std::to_string(answer.size);
  Json::StreamWriterBuilder writer;
  // Empty indentation makes the body one compact line.
  writer["indentation"] = "";
  const std::string body = Json::writeString(writer, document);
  const Reply reply = Request(target, "POST", target.baseUrl + kPreparePutPath, &body);
  Json::Value value;
  // 200 is taken as a prepare answer listing required chunks and 409 as the whole file being held;
  // any other status, or a body that is not a JSON object, falls through to the problem text
  // below.
  if (reply.reached && (reply.status == 200 || reply.status == 409) && ParseObject(reply.body, &value)) {
    answer.asked = true;
    answer.held = reply.status == 409;
    answer.linkId = TextMember(value, "linkid");
    // A held file answers with a new record of it (another link to the same
    // chunks): taken back at once, so the run leaves no file behind.
    if (answer.held && !answer.linkId.empty() &&
        answer.linkId.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      // The link id goes into the DELETE path only when it is all hex digits; any other id is left
      // alone and gets no note.
      const Reply removed = Request(target, "DELETE", target.baseUrl + "/f/" + answer.linkId);
      if (!removed.reached || removed.status != 200) {
        answer.note = "the service recorded a new link " + answer.linkId + " to it, which could not be removed (" +
                      Problem(target, removed) + ")";
      }
    }
    if (!answer.held && value["required"].isArray()) {
      for (const Json::Value& item : value["required"]) {
        // Entries without an integral index are skipped and not counted as missing.
        if (!item.isObject() || !item["index"].isIntegral()) continue;
        const uint64_t index = item["index"].asUInt64();
        ++answer.missing;
        // A chunk's bytes: a full chunk except the last one. With 10 MiB and 4 MiB chunks, index 2
        // counts 10−8 = 2 MiB; the inner min makes an index past the end count 0 instead of
        // wrapping.
        answer.sendBytes += std::min<uint64_t>(kChunkBytes, answer.size - std::min(answer.size, index * kChunkBytes));
      }
    }
    return answer;
  }
  // A reply that arrived with a status below 400 but is not a prepare answer (a 3xx, or a 200 that
  // is not an object) gets its own words; everything else is described by Problem.
  answer.problem = reply.reached && reply.status < 400 ? "the service's answer is not a prepare answer"
                                                       : Problem(target, reply);
  answer.outcome = OutcomeOf(reply);
  return answer;
}

}  // namespace

// Reads the file in chunk-sized blocks and makes one key per block. An empty file gives no keys
// and size 0, and a file that is an exact multiple of the chunk size ends on a zero-byte read with
// no extra key.
bool ChunkKeys(const std::string& path, std::vector<std::string>* keys, uint64_t* size, std::string* error) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) {
    *error = std::strerror(errno);
    return false;
  }
  std::vector<unsigned char> chunk(kChunkBytes);
  *size = 0;
  for (;;) {
    const size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
    if (got == 0) break;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(chunk.data(), got, digest);
    keys->push_back(Base64Url(digest, sizeof digest));
    *size += got;
    // A short read is taken as the end; ferror below tells a read error apart from end of file.
    if (got < chunk.size()) break;
  }
  // On a read error the keys gathered so far stay in `*keys`.
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) *error = "read error";
  return !failed;
}

// One target serves every file: a service URL from the options wins over the environment's service
// address.
int DryRun(std::vector<std::unique_ptr<Job>>& jobs, const Options& options, const UploadEnvironment& env) {
  AdminTarget target = AdminTargetFrom(options.serviceUrl.empty() ? ServiceBaseUrl(env.service) : options.serviceUrl);
  std::vector<Outcome> outcomes;
  for (auto& job : jobs) {
    // Files that cannot be uploaded count as kLocalFile; only the JSON output prints a record for
    // them here.
    if (!job->Uploads()) {
      outcomes.push_back(Outcome::kLocalFile);
      if (options.json) {
        std::printf("{\"file\":%s,\"path\":%s,\"dryRun\":true,\"ok\":false,\"exitReason\":\"local-file\",\"reason\":%s}\n",
                    JsonQuote(job->arg).c_str(), JsonQuote(job->path).c_str(), JsonQuote(job->error).c_str());
      }
      continue;
    }
    const Answer answer = Ask(*job, target);
    outcomes.push_back(answer.outcome);
    if (options.json) {
      std::string out = "{\"file\":" + JsonQuote(job->arg) + ",\"path\":" + JsonQuote(job->path) +
                        ",\"dryRun\":true,\"ok\":" + (answer.asked ? "true" : "false") +
                        ",\"exitReason\":" + JsonQuote(ExitReasonOf(answer.outcome)) +
                        ",\"fileSize\":" + std::to_string(answer.size) + ",\"held\":" + (answer.held ? "true" : "false") +
                        ",\"chunks\":" + std::to_string(answer.chunks) +
                        ",\"missingChunks\":" + std::to_string(answer.held ? 0 : answer.missing) +
                        ",\"sendBytes\":" + std::to_string(answer.held ? 0 : answer.sendBytes);
      if (!answer.asked) out += ",\"reason\":" + JsonQuote(answer.problem);
      std::printf("%s}\n", out.c_str());
    } else if (!answer.asked) {
      // stdout is flushed before writing to stderr, so the lines keep their order when both reach
      // one terminal.
      std::fflush(stdout);
      std::fprintf(stderr, "chunkup: %s: no answer to the prepare request: %s\n", job->shown.c_str(),
                   Printable(answer.problem).c_str());
    } else if (answer.held) {
      std::printf("%s: held already, nothing would be sent (%s)\n", job->shown.c_str(),
                  HumanBytes(answer.size).c_str());
      if (!answer.note.empty()) std::fprintf(stderr, "chunkup: note: %s: %s\n", job->shown.c_str(), Printable(answer.note).c_str());
    } else {
      std::printf("%s: would send %zu of %zu chunks, %s of %s\n", job->shown.c_str(), answer.missing, answer.chunks,
                  HumanBytes(answer.sendBytes).c_str(), HumanBytes(answer.size).c_str());
    }
  }
  std::fflush(stdout);
  return RunExitCode(outcomes, false, false);
}

}  // namespace chunkup::cli
