/*
 * Maps ChunkStore calls onto S3 requests. Each key becomes one object under <prefix>chunks/, every
 * exchange goes through S3Client::Perform, and Classify turns a refusal or a failure into
 * kNotFound, kFull or kFailed, logging at most once every ten seconds. A full answer on a write,
 * or a NoteFull call, sets m_fullUntilMs 30 s ahead, and RoomForNewData reads that value. Reads go
 * through m_readAhead, which keeps the rest of each ranged GET for the next read; Remove forgets
 * that data first. List pages through the bucket listing and checks that every page moves forward.
 */
#include "service/store/s3/s3_chunks.h"

#include <algorithm>
#include <chrono>

#include "service/store/s3/s3_writer.h"
#include "service/store/s3/s3_xml.h"
#include "service/sys/log.h"
#include "service/text/chunk_key.h"
#include "service/text/form.h"

namespace chunkup::service::store {

namespace {

constexpr int64_t kFullForMs = 30000;         // after a "full" answer, new data waits this long
constexpr size_t kMaxErrorAnswer = 64 * 1024;  // an error's XML
constexpr size_t kMaxListAnswer = 4 << 20;     // a page of 1000 names is ~300 KiB
constexpr int kMaxListPages = 1 << 20;         // a billion chunks; a store that pages on is cut off
constexpr int kMaxEmptyPages = 16;             // in a row

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// True at most once per period for one clock: lets a log line through.
bool Due(std::atomic<int64_t>& last, int64_t periodMs) {
  const int64_t now = NowMs();
  int64_t seen = last.load();
  // A clock at 0 lets the first call through. compare_exchange passes only one of the threads that
  // saw the same old value. For example, with a period of 10000 and last at 5000, a call at 15000
  // passes and stores 15000, and a call at 20000 then gets false.
  return (seen == 0 || now - seen >= periodMs) && last.compare_exchange_strong(seen, now);
}

}  // namespace

S3Chunks::S3Chunks(std::unique_ptr<S3Client> client)
    : m_client(std::move(client)), m_listPrefix(m_client->Location().prefix + "chunks/") {}

// List relies on KeyToHex giving exactly 40 characters, since it keeps only names of the prefix's
// length plus 40.
std::string S3Chunks::NameOf(const std::string& key) const { return m_listPrefix + KeyToHex(key); }

// A 507 or a quota code counts as full only for a write. A 404 means the object is missing unless
// the code is NoSuchBucket, which is a failure. Any other outcome is kFailed, and when there was
// no answer, response.problem carries libcurl's reason.
Status S3Chunks::Classify(bool answered, const S3Response& response, const char* what, bool writing) {
  const std::string code = answered ? response.problem : std::string();
  if (writing && answered && (response.status == 507 || code == "QuotaExceeded" || code == "InsufficientStorage")) {
    m_fullUntilMs = NowMs() + kFullForMs;
    return Status::kFull;
  }
  if (answered && response.status == 404 && code != "NoSuchBucket") return Status::kNotFound;
  if (Due(m_failureLoggedMs, 10000)) {
    const std::string why = !answered      ? response.problem
                            : code.empty() ? "status " + std::to_string(response.status)
                                           : "status " + std::to_string(response.status) + " " + code;
    LogEvent(std::string("S3 store at ") + m_client->Location().endpoint + ": " + what + " failed (" + why + ")");
  }
  return Status::kFailed;
}

// Goes through the no-answer path, so the result is always kFailed and never kFull or kNotFound.
Status S3Chunks::Failed(const std::string& why, const char* what) {
  S3Response response;
  response.problem = why;
  return Classify(false, response, what);
}

// An empty key makes this a HEAD of the bucket itself.
bool S3Chunks::Probe(std::string* error) {
  S3Request request;
  request.method = "HEAD";
  S3Response response;
  const bool answered = m_client->Perform(request, &response);
  const std::string where = m_client->Location().endpoint + "/" + m_client->Location().bucket;
  if (!answered) {
    *error = "cannot reach the S3 store at " + where + ": " + response.problem;
    return false;
  }
  if (response.status == 200) return true;
  *error = "the S3 store at " + where + " answers " + std::to_string(response.status) +
           (response.status == 403   ? " (check AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_REGION)"
            : response.status == 404 ? " (no such bucket)"
                                     : "");
  return false;
}

Status S3Chunks::Size(const std::string& key, int64_t* size) {
  // An invalid key is reported as missing without any request.
  if (!IsValidKey(key)) return Status::kNotFound;
  S3Request request;
  request.method = "HEAD";
  request.key = NameOf(key);
  S3Response response;
  const bool answered = m_client->Perform(request, &response);
  // A 200 that declared no length falls through to Classify and comes back kFailed.
  if (answered && response.status == 200 && response.contentLength >= 0) {
    *size = response.contentLength;
    return Status::kOk;
  }
  return Classify(answered, response, "a size");
}

// The writer gets the raw this, so the store must outlive every writer.
Status S3Chunks::Begin(std::unique_ptr<ChunkWriter>* writer) {
  *writer = std::make_unique<S3Writer>(this);
  return Status::kOk;
}

Status S3Chunks::Put(const std::string& key, const std::string& body, const std::string& sha256) {
  S3Request request;
  request.method = "PUT";
  request.key = NameOf(key);
  request.body = &body;
  request.bodySha256 = sha256;
  request.maxAnswer = kMaxErrorAnswer;
  S3Response response;
  const bool answered = m_client->Perform(request, &response);
  if (answered && response.status == 200) return Status::kOk;
  const Status status = Classify(answered, response, "storing a chunk", true);
  // A 404 has no meaning for a write, so it becomes kFailed.
  return status == Status::kNotFound ? Status::kFailed : status;
}

Status S3Chunks::Read(const std::string& key, int64_t offset, int64_t length, std::string* out) {
  if (!IsValidKey(key) || offset < 0 || length < 0) return Status::kNotFound;
  // A zero length only asks whether the chunk exists, and Size answers that.
  if (length == 0) {
    int64_t size = 0;
    const Status status = Size(key, &size);
    if (status == Status::kOk) out->clear();
    return status;
  }
  if (m_readAhead.Take(key, offset, length, out)) return Status::kOk;
  // A range past the chunk's end comes back cut at the end: shorter than
  // asked is fine for the window, not for what the caller wants.
  const int64_t want = std::max(length, ReadAhead::kWindow);
  S3Request request;
  request.key = NameOf(key);
  request.range = std::to_string(offset) + "-" + std::to_string(offset + want - 1);
  // Room for an error's XML too, or a missing chunk would read as a failure.
  request.maxAnswer = std::max(size_t(want), kMaxErrorAnswer);
  S3Response response;
  const bool answered = m_client->Perform(request, &response);
  // A body longer than want means the range was ignored. A 200 is accepted only at offset 0, where
  // a whole object still starts at the bytes asked for.
  const bool enough = answered && response.body.size() >= size_t(length) && response.body.size() <= size_t(want) &&
                      (response.status == 206 || (response.status == 200 && offset == 0));
  if (enough) {
    out->assign(response.body, 0, size_t(length));
    // The bytes past length are kept under offset + length, so a next read that starts there is
    // served by Take.
    m_readAhead.Keep(key, offset + length, response.body.substr(size_t(length)));
    return Status::kOk;
  }
  // A 2xx that was not enough is not a missing chunk.
  if (answered && response.status < 300) return Failed("the range came back short or long", "a read");
  return Classify(answered, response, "a read");
}

Status S3Chunks::List(const std::function<bool(const std::vector<std::string>& keys)>& each) {
  std::string token, last;
  int emptyPages = 0;
  for (int page = 0; page < kMaxListPages; ++page) {
    S3Request request;
    // The query names are in alphabetical order, as the S3Request query rule requires for signing.
    request.query = (token.empty() ? "" : "continuation-token=" + PercentEncode(token) + "&") +
                    "list-type=2&max-keys=1000&prefix=" + PercentEncode(m_listPrefix);
    request.maxAnswer = kMaxListAnswer;
    S3Response response;
    const bool answered = m_client->Perform(request, &response);
    if (!answered || response.status != 200) {
      const Status status = Classify(answered, response, "a list");
      return status == Status::kNotFound ? Status::kFailed : status;
    }
    ListPage listed;
    std::string problem;
    if (!ParseListPage(response.body, &listed, &problem)) return Failed(problem, "a list");
    // Names come in ascending order, page after page: a store that goes back
    // (or stays put) would page for ever.
    for (const auto& name : listed.names) {
      // <= also catches a name that repeats.
      if (name <= last) return Failed("the list went back to " + name.substr(0, 100), "a list");
      last = name;
    }
    // Any page with names resets the count, so only more than kMaxEmptyPages empty pages in a row
    // fail.
    emptyPages = listed.names.empty() ? emptyPages + 1 : 0;
    if (emptyPages > kMaxEmptyPages) return Failed("the list pages on with no names", "a list");
    std::vector<std::string> keys;
    for (const auto& name : listed.names) {
      // Objects of any other length or prefix, and names that HexToKey rejects, are skipped. A
      // page can therefore yield no keys, and then each is not called for it.
      if (name.size() != m_listPrefix.size() + 40 || name.compare(0, m_listPrefix.size(), m_listPrefix) != 0) continue;
      if (auto key = HexToKey(std::string_view(name).substr(m_listPrefix.size()))) keys.push_back(std::move(*key));
    }
    // When each returns false, listing stops with kOk.
    if (!keys.empty() && !each(keys)) return Status::kOk;
    if (!listed.truncated) return Status::kOk;
    token = std::move(listed.nextToken);
  }
  return Failed("more than " + std::to_string(kMaxListPages) + " pages", "a list");
}

Status S3Chunks::Remove(const std::string& key, int64_t* bytes) {
  // Dropping the read-ahead first keeps bytes of a removed chunk from being served afterwards.
  m_readAhead.Forget(key);
  int64_t size = 0;
  // Size supplies the byte count and turns a missing chunk into kNotFound before any DELETE is
  // sent.
  if (const Status status = Size(key, &size); status != Status::kOk) return status;
  S3Request request;
  request.method = "DELETE";
  request.key = NameOf(key);
  S3Response response;
  const bool answered = m_client->Perform(request, &response);
  if (answered && (response.status == 204 || response.status == 200)) {
    if (bytes) *bytes = size;
    return Status::kOk;
  }
  return Classify(answered, response, "a delete");
}

// m_fullUntilMs starts at 0, so there is room until a first full answer.
bool S3Chunks::RoomForNewData() { return NowMs() >= m_fullUntilMs.load(); }

// Each call restarts the 30 s window, but the log line appears at most once a minute.
void S3Chunks::NoteFull(const std::string& what) {
  m_fullUntilMs = NowMs() + kFullForMs;
  if (Due(m_fullLoggedMs, 60000))
    LogEvent("the S3 store at " + m_client->Location().endpoint + " is full (" + what + "); new data waits");
}

}  // namespace chunkup::service::store
