// The file service: prepare, chunk PUTs, commit and downloads.
#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "service/byte_range.h"
#include "service/page.h"
#include "service/reply.h"
#include "service/request_rules.h"
#include "service/server.h"

namespace chunkup::service {

// Validates a prepare body (commit false) or a commit body (commit true), filling doc field by
// field. It returns the first problem found as a message. On a problem doc may already be partly
// filled, so callers use it only after nullopt.
std::optional<std::string> CheckFileDocument(const std::string& body, bool commit, FileDocument& doc) {
  Json::Value root;
  std::string parseError;
  if (!ParseJsonStrict(body, root, &parseError)) return "body is not valid JSON";
  if (!root.isObject()) return "body must be a JSON object";
  const Json::Value& path = root["path"];
  if (!path.isString()) return "\"path\" must be a string";
  doc.path = path.asString();
  // The length is counted in bytes, not characters, so 1 to 4096 bytes of UTF-8 may hold fewer
  // than 4096 characters.
  if (doc.path.empty() || doc.path.size() > 4096) return "\"path\" must hold 1 to 4096 bytes";
  if (doc.path.find('\0') != std::string::npos) return "\"path\" must not contain NUL";
  // Stored paths go into every listing and page; strict readers refuse bad UTF-8.
  if (!IsValidUtf8(doc.path)) return "\"path\" must be UTF-8";
  const Json::Value& chunkSize = root["chunkSize"];
  // An integer, not 4194304.0: jsoncpp calls a whole double integral. An
  // unsigned value beyond int64 is no chunk size either (asInt64 would throw).
  const bool integer = chunkSize.type() == Json::intValue || chunkSize.type() == Json::uintValue;
  if (!integer || !chunkSize.isInt64() || chunkSize.asInt64() != kChunkSize)
    return "\"chunkSize\" must be the number 4194304";
  const Json::Value& fileSize = root["fileSize"];
  // The size arrives as a JSON string and is parsed as unsigned decimal, so a JSON number such as
  // 1000 is refused here.
  if (!fileSize.isString()) return "\"fileSize\" must be a string of decimal digits";
  auto size = ParseUnsignedDecimal(fileSize.asString());
  if (!size) return "\"fileSize\" must be a string of decimal digits";
  doc.fileSize = *size;
  const Json::Value& keys = root["keys"];
  if (!keys.isArray()) return "\"keys\" must be an array of strings";
  // The key count must equal ChunkCountFor(fileSize), and the message reports both counts so a
  // client can see which side is off.
  if (int64_t(keys.size()) != ChunkCountFor(doc.fileSize))
    return "\"keys\" holds " + std::to_string(keys.size()) + " keys; a file of that size has " +
           std::to_string(ChunkCountFor(doc.fileSize)) + " chunks";
  doc.keys.reserve(keys.size());
  for (Json::ArrayIndex i = 0; i < keys.size(); ++i) {
    // Every key is checked in order, and the first bad one is reported with its index; a
    // non-string entry fails the same way as a malformed key.
    if (!keys[i].isString() || !IsValidKey(keys[i].asString()))
      return "\"keys\"[" + std::to_string(i) + "] is not a 28-character base64url SHA-1 key";
    doc.keys.push_back(keys[i].asString());
  }
  // Only commit needs editTime and mimeType. editTime is checked as a signed decimal but kept as
  // the original text, and mimeType may be empty but no longer than 255 bytes.
  if (commit) {
    const Json::Value& editTime = root["editTime"];
    if (!editTime.isString() || !ParseSignedDecimal(editTime.asString()))
      return "\"editTime\" must be a string of decimal digits";
    doc.editTime = editTime.asString();
    const Json::Value& mimeType = root["mimeType"];
    if (!mimeType.isString() || mimeType.asString().size() > 255) return "\"mimeType\" must be a short string";
    doc.mimeType = mimeType.asString();
  }
  return std::nullopt;
}

void Service::FileServiceRoutes() {
  auto& s = *m_server;
  s.Post("/anonymous/prepare_put", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
    HandlePrepare(req, res, reader);
  });
  s.Post("/anonymous/commit_put", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
    HandleCommit(req, res, reader);
  });
  s.Put(R"(/chunks/([^/]*))", [this](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) { HandleChunkPut(req, res, reader); });
  // The download route shares its path pattern with the owner's DELETE in the file listing; only
  // the method tells them apart.
  s.Get(R"(/f/([^/]+)(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) { HandleDownload(req, res); });
}

// Reads the body up to kMaxJsonBody, then counts the call and stores the body in the stats under
// m_lock, even when the read failed. It returns true when the reply is already set, so the caller
// must stop.
bool Service::BeginExchange(const httplib::Request& req, const httplib::ContentReader& reader,
                            httplib::Response& res, int64_t Stats::*counter, std::string Stats::*lastBody,
                            std::optional<std::pair<int, std::string>> Knobs::*knob, std::string& body) {
  BodyResult r = ReadBody(req, reader, kMaxJsonBody, body);
  std::optional<std::pair<int, std::string>> forced;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++(m_stats.*counter);
    m_stats.*lastBody = body;
    // Swapping with an empty optional clears the knob, so a forced reply is used by exactly one
    // request.
    forced.swap(m_knobs.*knob);
  }
  Delay();
  // A forced reply wins even over a failed body read; only without one does BodyFailed decide.
  if (forced) {
    res.status = forced->first;
    res.set_header("X-Chunkup-Knob", "1");
    res.set_content(forced->second, kJson);
    return true;
  }
  return BodyFailed(r, res, kMaxJsonBody);
}

void Service::HandlePrepare(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  std::string body;
  if (BeginExchange(req, reader, res, &Stats::prepare, &Stats::lastPrepareBody, &Knobs::prepare, body)) return;
  FileDocument doc;
  if (auto problem = CheckFileDocument(body, false, doc)) return SetError(res, 400, *problem);
  // Room is checked before anything is recorded, so a full disk answers 507 without leaving an
  // upload behind.
  if (!m_store.RoomForNewData()) return SetError(res, 507, kDiskFull);

  // Deciding that a chunk is held and recording the upload that relies on it
  // happen with no collection in between.
  auto references = m_store.ShareReferences();
  // A held file answers 409 with a new record for this prepare (its own link
  // id and URL).
  Store::FileResult held = m_store.FileForContent(doc.path, doc.fileSize, doc.keys);
  // Only kRecorded means the content is already held, and it answers 409 with the new record's
  // URL. Failures answer 500 or 507, and any other outcome goes on to build an upload.
  if (held.outcome == Store::FileResult::kFailed) return SetError(res, 500, "cannot record the file");
  if (held.outcome == Store::FileResult::kFull) return DiskFull(res, "recording a file");
  if (held.outcome == Store::FileResult::kTooMany)
    return SetError(res, 507, "the service holds too many records of this file");
  if (held.outcome == Store::FileResult::kRecorded) {
    Json::Value reply(Json::objectValue);
    reply["url"] = ResultUrl(held.record);
    reply["linkid"] = held.record.linkId;
    return SetJson(res, 409, reply);
  }
  // Ask for each missing key once, at its first index: a key the store holds
  // (from any earlier file or an interrupted upload) is not asked for again.
  std::vector<int64_t> missing;
  // seen skips repeated keys: for keys [A, B, A] only indexes 0 and 1 are checked, so A can be
  // requested only at index 0.
  std::unordered_map<std::string, bool> seen;
  for (size_t i = 0; i < doc.keys.size(); ++i) {
    if (!seen.emplace(doc.keys[i], true).second) continue;
    // A key counts as held only when its stored size equals the length expected at that index. A
    // stored chunk of another size is asked for again.
    if (m_store.ChunkSize(doc.keys[i]) != ChunkLengthAt(doc.fileSize, int64_t(i))) missing.push_back(int64_t(i));
  }
  // The upload is recorded even when nothing is missing: it keeps the chunks
  // it counts on from being collected until its commit.
  const int64_t maxKeys = m_options.maxUploadKeysPerAddress;
  // The per-address limit counts chunk keys across this address's unfinished uploads, as the 429
  // message below spells out with its three numbers.
  Store::UploadResult upload = m_store.CreateUpload(doc.path, doc.fileSize, doc.keys, ClientOf(req.remote_addr), maxKeys);
  switch (upload.outcome) {
    case Store::UploadResult::kRecorded: break;
    case Store::UploadResult::kOverLimit:
      return SetError(res, 429,
                      "this address's uploads in progress hold " + std::to_string(upload.clientKeys) +
                          " chunk keys; " + std::to_string(doc.keys.size()) + " more would pass its limit of " +
                          std::to_string(maxKeys) + ": commit them, or wait until unfinished ones are forgotten");
    case Store::UploadResult::kFull: return DiskFull(res, "recording an upload");
    case Store::UploadResult::kFailed: return SetError(res, 500, "cannot record the upload");
  }
  Json::Value reply(Json::objectValue);
  reply["required"] = Json::Value(Json::arrayValue);
  for (int64_t index : missing) {
    Json::Value item(Json::objectValue);
    item["index"] = Json::Int64(index);
    // Each URL carries the key, the upload id and the index, which HandleChunkPut needs to find
    // the upload and the expected length. An empty required list lets the client commit at once.
    item["url"] = m_publicUrl + "/chunks/" + doc.keys[size_t(index)] + "?upload=" + upload.id + "&index=" +
                  std::to_string(index);
    reply["required"].append(item);
  }
  SetJson(res, 200, reply);
}

void Service::HandleCommit(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  std::string body;
  if (BeginExchange(req, reader, res, &Stats::commit, &Stats::lastCommitBody, &Knobs::commit, body)) return;
  FileDocument doc;
  if (auto problem = CheckFileDocument(body, true, doc)) return SetError(res, 400, *problem);
  if (!m_store.RoomForNewData()) return SetError(res, 507, kDiskFull);

  auto references = m_store.ShareReferences();
  Json::Value missing(Json::arrayValue);
  // Unlike prepare, commit checks every index, repeated keys included. It lists at most 100
  // missing indexes, and a single missing chunk refuses the commit.
  for (size_t i = 0; i < doc.keys.size(); ++i) {
    if (m_store.ChunkSize(doc.keys[i]) != ChunkLengthAt(doc.fileSize, int64_t(i))) {
      if (missing.size() < 100) missing.append(Json::Int64(i));
    }
  }
  if (!missing.empty()) {
    Json::Value reply(Json::objectValue);
    reply["error"] = "the service does not hold every chunk of the file";
    reply["missing"] = missing;
    return SetJson(res, 400, reply);
  }
  // kTooMany and kFull get 507, and any outcome other than kRecorded gets 500. MarkCommitted runs
  // only after the file is recorded, and its result is not checked.
  Store::FileResult added = m_store.AddFile(doc.path, doc.fileSize, doc.keys, doc.editTime, doc.mimeType);
  if (added.outcome == Store::FileResult::kTooMany)
    return SetError(res, 507, "the service holds too many records of this file");
  if (added.outcome == Store::FileResult::kFull) return DiskFull(res, "recording a file");
  if (added.outcome != Store::FileResult::kRecorded) return SetError(res, 500, "cannot record the file");
  const FileRecord* file = &added.record;
  m_store.MarkCommitted(doc.path, doc.fileSize, doc.keys);
  Json::Value reply(Json::objectValue);
  reply["url"] = ResultUrl(*file);
  reply["linkid"] = file->linkId;
  SetJson(res, 200, reply);
}

void Service::HandleChunkPut(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
  // httplib's get_param_value gives an empty string for an absent parameter, so a missing upload
  // leaves uploadId empty and a missing index leaves index unset.
  const std::string key = req.matches[1];
  const std::string uploadId = req.get_param_value("upload");
  auto index = ParseUnsignedDecimal(req.get_param_value("index"));
  bool closeIt = false;
  std::optional<int> forcedStatus;
  int holdMs = 0, unreadMs = 0;
  // From the request line to the reply: how many PUTs clients keep in flight.
  struct InFlight {
    Service& service;
    ~InFlight() {
      std::lock_guard<std::mutex> lock(service.m_lock);
      --service.m_putsInFlight;
    }
  };
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_putsInFlight;
    m_stats.putsInFlightPeak = std::max(m_stats.putsInFlightPeak, m_putsInFlight);
  }
  InFlight counted{*this};
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_stats.put;
    // At most 100000 entries are kept. Each records the index, or the raw key when the index did
    // not parse.
    if (m_stats.putIndexes.size() < 100000) {
      if (index) m_stats.putIndexes.append(Json::Int64(*index));
      else m_stats.putIndexes.append(key);
    }
    holdMs = m_knobs.putHoldMs;
    unreadMs = m_knobs.putUnreadMs;
    // The knobs take precedence in order: a close knob first, then the refused index, then the
    // counted status. putClose and putCount are used up one request at a time, while
    // putRefuseIndex refuses every PUT at that index until changed.
    if (m_knobs.putClose > 0) {
      --m_knobs.putClose;
      closeIt = true;
    } else if (index && m_knobs.putRefuseIndex >= 0 && *index == m_knobs.putRefuseIndex) {
      forcedStatus = 503;
    } else if (m_knobs.putCount > 0) {
      --m_knobs.putCount;
      forcedStatus = m_knobs.putStatus;
    }
  }
  // The upload stays active while its chunk arrives, from before it is
  // looked up until the answer.
  struct PutInFlight {
    Store& store;
    const std::string& id;
    PutInFlight(Store& s, const std::string& i) : store(s), id(i) { store.BeginPut(id); }
    ~PutInFlight() { store.EndPut(id); }
  } inFlight(m_store, uploadId);
  Hold(unreadMs);  // a service that has stopped reading
  // -1: no usable Content-Length (a chunked body, say).
  const int64_t declared = DeclaredLength(req);
  if (closeIt) {
    // Take about half of the body, then drop the connection as a crashing
    // server would; nothing is stored.
    int64_t half = declared >= 0 ? declared / 2 : kChunkSize / 2;
    int64_t got = 0;
    if (HasBody(req)) reader([&](const char*, size_t size) {
      got += int64_t(size);
      return got < half;
    });
    BreakConnection(req.remote_addr, req.remote_port, req.local_port);
    SetError(res, 500, "connection dropped on purpose");
    return;
  }
  if (forcedStatus) {
    // A declared body over kMaxDrainBody is refused as too large rather than read. A smaller one
    // is read and discarded before the forced status goes out.
    if (declared > kMaxDrainBody) return SetTooLarge(res, size_t(kMaxDrainBody));
    if (HasBody(req)) reader([](const char*, size_t) { return true; });
    Delay();
    res.status = *forcedStatus;
    res.set_content(ErrorJson("status forced by a test knob"), kJson);
    return;
  }

  // Judge everything that can be judged before the body arrives.
  std::string problem;
  int status = 400;
  std::optional<Store::UploadChunk> upload;
  int64_t expected = -1;
  // The checks run cheapest first, before any body byte is read. A bad key or missing parameters
  // give 400, an unknown upload or an index and key that do not match it give 404, and a wrong
  // declared length or no room give 400 or 507.
  if (!IsValidKey(key)) {
    problem = "not a chunk key";
  } else if (uploadId.empty() || !index) {
    problem = "chunk URL lacks its upload and index";
  } else if (!(upload = m_store.FindUploadChunk(uploadId, *index))) {
    problem = "unknown upload";
    status = 404;
  } else if (*index >= upload->chunks || upload->key != key) {
    problem = "the upload has no chunk with this key at this index";
    status = 404;
  } else {
    expected = ChunkLengthAt(upload->fileSize, *index);
    // Without a Content-Length (declared is -1) this check is skipped; the received size is
    // compared after reading instead.
    if (declared >= 0 && declared != expected) {
      problem = "chunk length " + std::to_string(declared) + " differs from the expected " + std::to_string(expected);
    } else if (!m_store.RoomForNewData()) {
      problem = kDiskFull;
      status = 507;
    }
  }
  if (!problem.empty()) {
    if (declared > kMaxDrainBody) return SetTooLarge(res, size_t(kMaxDrainBody));
    if (HasBody(req)) reader([](const char*, size_t) { return true; });
    return SetError(res, status, problem);
  }

  // The upload is touched here before the body and again after the chunk is stored.
  m_store.TouchUpload(uploadId);
  ChunkWriter writer;
  if (!writer.Begin(m_store.TmpDir())) {
    if (writer.DiskFull()) return DiskFull(res, "storing a chunk");
    return SetError(res, 500, "cannot create a temporary file");
  }
  bool tooLong = false, ioFailed = false;
  // The sink refuses any read that would pass expected. For example, with expected 1000, 900 bytes
  // written and a 200-byte read, 1100 > 1000 sets tooLong. A write failure sets ioFailed, and
  // either one stops the reading.
  auto sink = [&](const char* data, size_t size) {
    if (writer.Size() + int64_t(size) > expected) {
      tooLong = true;
      return false;
    }
    if (!writer.Write(data, size)) {
      ioFailed = true;
      return false;
    }
    return true;
  };
  Receive received = Receive::kOk;
  // With a declared length ReceiveBody reads it. Otherwise the reader feeds the sink directly, and
  // a false return, including the sink's own refusal, counts as kBroken.
  if (HasBody(req)) received = declared >= 0 ? ReceiveBody(req, reader, declared, sink)
                                             : reader(sink) ? Receive::kOk : Receive::kBroken;
  // A body left half read leaves the connection unusable.
  if (received != Receive::kOk) res.set_header("Connection", "close");
  // The flags are checked before received because a refusal by the sink also leaves received not
  // kOk; this order reports the real cause.
  if (tooLong) return SetError(res, 400, "chunk body longer than the expected " + std::to_string(expected) + " bytes");
  if (ioFailed) {
    if (writer.DiskFull()) m_store.NoteDiskFull("storing a chunk");
    return SetError(res, 507, "cannot write the chunk");
  }
  if (received != Receive::kOk) return SetError(res, 400, "incomplete chunk body");
  if (writer.Size() != expected)
    return SetError(res, 400, "chunk length " + std::to_string(writer.Size()) + " differs from the expected " +
                                  std::to_string(expected));
  // The key taken from the writer for the received bytes must equal the URL's key, or the bytes
  // are not stored under it.
  if (writer.Key() != key) return SetError(res, 400, "chunk body does not match its key");
  // If the chunk directory cannot be prepared, Commit is not attempted. Either failure gives 507,
  // and the store notes a full disk only when the writer reports one.
  if (!m_store.PrepareChunkDir(key) || !writer.Commit(m_store.ChunkPath(key))) {
    if (writer.DiskFull()) m_store.NoteDiskFull("storing a chunk");
    return SetError(res, 507, "cannot store the chunk");
  }
  m_store.TouchUpload(uploadId);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_stats.putStored;
  }
  Delay();
  // The delay and hold come after the chunk is stored, so a client that gives up waiting still
  // leaves the chunk in the store.
  Hold(holdMs);  // a service that holds its answer
  Json::Value reply(Json::objectValue);
  reply["key"] = key;
  reply["size"] = Json::Int64(expected);
  SetJson(res, 200, reply);
}

void Service::DiskFull(httplib::Response& res, const std::string& what) {
  m_store.NoteDiskFull(what);
  SetError(res, 507, kDiskFull);
}

void Service::HandleDownload(const httplib::Request& req, httplib::Response& res) {
  // A missing link gets an HTML page when BrowserAsks accepts the Accept header, and a JSON 404
  // otherwise.
  auto file = m_store.FindFileByLink(req.matches[1]);
  if (!file && BrowserAsks(req.get_header_value("Accept"))) {
    res.status = 404;
    return res.set_content(RenderMissingFilePage(), "text/html; charset=utf-8");
  }
  if (!file) return SetError(res, 404, "no such file");
  // Every chunk is checked before any header goes out, so a lost or wrong-sized chunk gives a 500
  // instead of a download that breaks partway.
  for (size_t i = 0; i < file->keys.size(); ++i) {
    if (m_store.ChunkSize(file->keys[i]) != ChunkLengthAt(file->size, int64_t(i)))
      return SetError(res, 500, "a chunk of this file is missing from the store");
  }
  // httplib calls the content provider after this handler returns, so the lambda shares ownership
  // of the record and copies the store pointer.
  auto shared = std::make_shared<FileRecord>(std::move(*file));
  Store* store = &m_store;
  // The filename* form carries the name as percent-encoded UTF-8, so any stored name fits in the
  // header.
  res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + PercentEncode(shared->name));
  // The type follows the name (uploaders all send the same MIME type). What
  // people upload is never run as this site's page or script.
  const std::string mimeType = ContentTypeForName(shared->name);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", "sandbox");
  res.set_header("Accept-Ranges", "bytes");
  const RangeAnswer range = ReadRangeHeader(req.get_header_value("Range"), shared->size);
  if (range.kind == RangeAnswer::kUnsatisfiable) {
    res.set_header("Content-Range", "bytes */" + std::to_string(shared->size));
    return SetError(res, 416, "the range starts at or past the end of the file (" + std::to_string(shared->size) +
                                  " bytes)");
  }
  int64_t first = 0, length = shared->size;
  if (range.kind == RangeAnswer::kPart) {
    first = range.first;
    // Range ends are inclusive: bytes 0-99 give a length of 100, a 206 status and the header
    // Content-Range: bytes 0-99/<size>.
    length = range.last - range.first + 1;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                        std::to_string(shared->size));
  }
  if (length == 0) return res.set_content("", mimeType);  // no chunk to read from
  // offset counts from first, and PieceAt turns the absolute position into a chunk index and an
  // offset within it, taking at most 1 MiB per call. Each call opens, seeks, reads and closes that
  // chunk file, and a failed open or short read returns false.
  res.set_content_provider(
      size_t(length), mimeType,
      [shared, store, first](size_t offset, size_t wanted, httplib::DataSink& sink) {
        // At most the rest of one chunk per call; a read that cannot make
        // progress ends the reply instead of being asked again.
        const FilePiece piece = PieceAt(shared->size, first + int64_t(offset), int64_t(wanted), 1 << 20);
        if (piece.take <= 0) return false;
        FILE* f = std::fopen(store->ChunkPath(shared->keys[size_t(piece.index)]).c_str(), "rb");
        if (!f) return false;
        std::string buffer(size_t(piece.take), '\0');
        bool ok = std::fseek(f, long(piece.within), SEEK_SET) == 0 &&
                  std::fread(buffer.data(), 1, buffer.size(), f) == buffer.size();
        std::fclose(f);
        return ok && sink.write(buffer.data(), buffer.size());
      });
}

}  // namespace chunkup::service
