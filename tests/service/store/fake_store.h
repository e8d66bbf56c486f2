// An in-memory store behind the seam's three interfaces, counting what is
// asked of it, so route tests need no disk and can tell what a request cost.
// It keeps the same contract as the real backends (the contract suite runs
// against it too).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/store/stores.h"
#include "service/text/chunk_key.h"
#include "service/text/random.h"

namespace chunkup::testing {

using namespace service::store;

// The counters are atomic because they are bumped before or outside the fakes' locks, and route
// tests may call the fakes from several threads at once. fileKeysCalls counts calls, keysRead
// counts keys returned, and referencedKeys counts keys asked about.
struct FakeCounts {
  std::atomic<int64_t> fileKeysCalls{0}, keysRead{0}, chunkReads{0}, chunkSizes{0}, referencedKeys{0};
};

// Wall-clock milliseconds, used by the fakes for upload and file timestamps and by the embedded
// test to stamp its hand-written rows.
inline int64_t FakeNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

// Chunks live in a map from the service's SHA-1 key of the body to the body itself, so List yields
// keys in sorted order.
class FakeChunks final : public ChunkStore {
 public:
  explicit FakeChunks(FakeCounts& counts) : m_counts(counts) {}
  // The size request is counted even when the key is missing.
  Status Size(const std::string& key, int64_t* size) override {
    ++m_counts.chunkSizes;
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_chunks.find(key);
    if (it == m_chunks.end()) return Status::kNotFound;
    *size = int64_t(it->second.size());
    return Status::kOk;
  }
  // The writer buffers the whole body in memory, and nothing becomes visible to Size or Read until
  // Finish.
  Status Begin(std::unique_ptr<ChunkWriter>* writer) override {
    *writer = std::make_unique<Writer>(*this);
    return Status::kOk;
  }
  Status Read(const std::string& key, int64_t offset, int64_t length, std::string* out) override {
    ++m_counts.chunkReads;
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_chunks.find(key);
    if (it == m_chunks.end()) return Status::kNotFound;
    // Reading past the end is kFailed, which is distinct from kNotFound. For example, a 10-byte
    // chunk with offset 8 and length 4 gives 12 > 10, so kFailed.
    if (offset < 0 || length < 0 || offset + length > int64_t(it->second.size())) return Status::kFailed;
    *out = it->second.substr(size_t(offset), size_t(length));
    return Status::kOk;
  }
  // Copies the keys under the lock, then calls each once outside it, so the callback may call
  // Remove without deadlocking on the non-recursive mutex. An empty store never calls each, and
  // the callback's return value is not used.
  Status List(const std::function<bool(const std::vector<std::string>& keys)>& each) override {
    std::vector<std::string> keys;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (const auto& [key, body] : m_chunks) keys.push_back(key);
    }
    if (!keys.empty()) each(keys);
    return Status::kOk;
  }
  Status Remove(const std::string& key, int64_t* bytes) override {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_chunks.find(key);
    if (it == m_chunks.end()) return Status::kNotFound;
    if (bytes) *bytes = int64_t(it->second.size());
    m_chunks.erase(it);
    return Status::kOk;
  }
  // Never reports the store as full, so tests do not hit out-of-space paths through this fake.
  bool RoomForNewData() override { return true; }
  void NoteFull(const std::string&) override {}
  // Puts a chunk in place as a PUT would.
  std::string Put(const std::string& body) {
    const std::string key = service::Sha1Key(body);
    std::lock_guard<std::mutex> lock(m_lock);
    m_chunks[key] = body;
    return key;
  }

 private:
  class Writer final : public ChunkWriter {
   public:
    explicit Writer(FakeChunks& store) : m_store(store) {}
    Status Write(const char* data, size_t size) override {
      m_body.append(data, size);
      return Status::kOk;
    }
    int64_t Size() const override { return int64_t(m_body.size()); }
    // The key is computed from the bytes written so far.
    std::string Key() override { return service::Sha1Key(m_body); }
    Status Finish() override {
      m_store.Put(m_body);
      return Status::kOk;
    }

   private:
    FakeChunks& m_store;
    std::string m_body;
  };
  FakeCounts& m_counts;
  std::mutex m_lock;
  std::map<std::string, std::string> m_chunks;
};

class FakeMetadata final : public MetadataStore {
 public:
  explicit FakeMetadata(FakeCounts& counts) : m_counts(counts) {}

  // held sums the keys of this client's uncommitted uploads and is reported even when the request
  // is refused. A limit of 0 or less disables the check. For example, with a limit of 5, 3 keys
  // held and 3 new keys, 6 > 5 gives kOverLimit and no upload is created.
  Status CreateUpload(const NewFile& file, const ClientLimits& limits, std::string* id, int64_t* clientKeys) override {
    std::lock_guard<std::mutex> lock(m_lock);
    int64_t held = 0;
    for (const auto& [uid, u] : m_uploads)
      if (u.file.client == file.client && !u.committed) held += int64_t(u.file.keys.size());
    if (clientKeys) *clientKeys = held;
    if (limits.uploadKeys > 0 && held + int64_t(file.keys.size()) > limits.uploadKeys) return Status::kOverLimit;
    *id = service::RandomHex(12);
    // The upload counts as touched at creation and starts uncommitted.
    m_uploads[*id] = {file, FakeNowMs(), false, 0};
    return Status::kOk;
  }
  // Only an unknown id gives kNotFound. An index outside the key list still returns kOk, with the
  // upload's size and count and an empty key, so the caller has to check.
  Status FindUploadChunk(const std::string& id, int64_t index, UploadChunk* chunk) override {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_uploads.find(id);
    if (it == m_uploads.end()) return Status::kNotFound;
    const auto& keys = it->second.file.keys;
    *chunk = {it->second.file.size, int64_t(keys.size()),
              index >= 0 && index < int64_t(keys.size()) ? keys[size_t(index)] : std::string()};
    return Status::kOk;
  }
  // An unknown id is silently ignored.
  void TouchUpload(const std::string& id) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (auto it = m_uploads.find(id); it != m_uploads.end()) it->second.touchedMs = FakeNowMs();
  }
  // Holds count per id and may stack. ForgetStale skips any id that appears in m_held, and the
  // id's entry is erased when its last hold is destroyed. A hold refers to the store, so it must
  // not outlive it.
  std::unique_ptr<UploadHold> HoldUpload(const std::string& id) override {
    struct Hold final : UploadHold {
      FakeMetadata& m;
      std::string id;
      Hold(FakeMetadata& store, std::string i) : m(store), id(std::move(i)) {
        std::lock_guard<std::mutex> lock(m.m_lock);
        ++m.m_held[id];
      }
      ~Hold() override {
        std::lock_guard<std::mutex> lock(m.m_lock);
        if (--m.m_held[id] == 0) m.m_held.erase(id);
      }
    };
    return std::make_unique<Hold>(*this, id);
  }
  // Marks every uncommitted upload whose path, size and exact key list match, not just the first
  // one found.
  void MarkCommitted(const std::string& path, int64_t size, const std::vector<std::string>& keys) override {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& [id, u] : m_uploads)
      if (u.file.path == path && u.file.size == size && u.file.keys == keys && !u.committed) {
        u.committed = true;
        u.committedMs = FakeNowMs();
      }
  }

  // Content matches on size and the exact key list in order. The first match's editTime and
  // mimeType replace the request's, and a new record with a new link id is added. The daily limit
  // is checked only when a match exists, so kNotFound does not count against it.
  Status FileForContent(const NewFile& file, const ClientLimits& limits, FileRecord* record) override {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& f : m_files)
      if (f.content.size == file.size && f.content.keys == file.keys) {
        if (OverFiles(file.client, limits)) return Status::kOverLimit;
        NewFile copy = file;
        copy.editTime = f.content.editTime;
        copy.mimeType = f.content.mimeType;
        return Insert(copy, record);
      }
    return Status::kNotFound;
  }
  Status AddFile(const NewFile& file, const ClientLimits& limits, FileRecord* record) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (OverFiles(file.client, limits)) return Status::kOverLimit;
    return Insert(file, record);
  }
  Status FindFile(const std::string& linkId, FileRecord* record) override {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& f : m_files)
      if (f.record.linkId == linkId) {
        *record = f.record;
        return Status::kOk;
      }
    return Status::kNotFound;
  }
  // Returns keys in [first, first+count), clipped to the list, with a negative first treated as 0.
  // For example, first=-2 and count=5 over three keys gives i<3, so all three. keys is cleared
  // only when the file is found.
  Status FileKeys(const std::string& linkId, int64_t first, int64_t count, std::vector<std::string>* keys) override {
    ++m_counts.fileKeysCalls;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& f : m_files)
      if (f.record.linkId == linkId) {
        keys->clear();
        const auto& all = f.content.keys;
        for (int64_t i = std::max<int64_t>(first, 0); i < first + count && i < int64_t(all.size()); ++i)
          keys->push_back(all[size_t(i)]);
        m_counts.keysRead += int64_t(keys->size());
        return Status::kOk;
      }
    return Status::kNotFound;
  }
  // Walks from the newest file: offset files are skipped, then at most limit are taken. A limit of
  // 0 or less returns none.
  Status ListFiles(int64_t limit, int64_t offset, std::vector<FileRecord>* files) override {
    std::lock_guard<std::mutex> lock(m_lock);
    files->clear();
    for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) {
      if (offset-- > 0) continue;
      if (int64_t(files->size()) >= limit) break;
      files->push_back(it->record);
    }
    return Status::kOk;
  }
  Status FileCount(int64_t* count) override {
    std::lock_guard<std::mutex> lock(m_lock);
    *count = int64_t(m_files.size());
    return Status::kOk;
  }
  // Removes only the record. Its chunks stay in FakeChunks until something removes them.
  Status DeleteFile(const std::string& linkId) override {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_files.begin(); it != m_files.end(); ++it)
      if (it->record.linkId == linkId) {
        m_files.erase(it);
        return Status::kOk;
      }
    return Status::kNotFound;
  }
  // An upload is stale when it has gone untouched longer than the TTL, or when it is committed and
  // neither its commit nor its last touch falls within min(TTL, 60 s). For example, with a TTL of
  // one hour, an upload committed and last touched two minutes ago gives 120000 > 60000, so it is
  // stale. Held uploads are kept, and only forgotten->uploads is incremented.
  Status ForgetStale(int64_t uploadTtlMs, Forgotten* forgotten) override {
    std::lock_guard<std::mutex> lock(m_lock);
    const int64_t now = FakeNowMs();
    for (auto it = m_uploads.begin(); it != m_uploads.end();) {
      const auto& u = it->second;
      const bool stale = u.touchedMs < now - uploadTtlMs ||
                         (u.committed && std::max(u.committedMs, u.touchedMs) < now - std::min<int64_t>(uploadTtlMs, 60000));
      if (stale && !m_held.count(it->first)) {
        it = m_uploads.erase(it);
        ++forgotten->uploads;
      } else {
        ++it;
      }
    }
    return Status::kOk;
  }
  // A key counts as referenced if any file or any upload lists it, committed or not.
  Status Referenced(const std::vector<std::string>& keys, std::vector<bool>* referenced) override {
    m_counts.referencedKeys += int64_t(keys.size());
    std::lock_guard<std::mutex> lock(m_lock);
    referenced->assign(keys.size(), false);
    for (size_t i = 0; i < keys.size(); ++i) {
      for (const auto& f : m_files)
        if (std::count(f.content.keys.begin(), f.content.keys.end(), keys[i])) (*referenced)[i] = true;
      for (const auto& [id, u] : m_uploads)
        if (std::count(u.file.keys.begin(), u.file.keys.end(), keys[i])) (*referenced)[i] = true;
    }
    return Status::kOk;
  }
  Status AddReport(const std::string& page, const ReportRecord& report) override {
    std::lock_guard<std::mutex> lock(m_lock);
    auto& list = m_reports[page];
    list.push_back(report);
    // A report arriving with receivedMs 0 gets the current time.
    if (list.back().receivedMs == 0) list.back().receivedMs = FakeNowMs();
    // Past the cap, the second entry is erased, so the first report for the page always stays and
    // the oldest one after it goes.
    if (int64_t(list.size()) > kMaxReportsPerPage) list.erase(list.begin() + 1);
    return Status::kOk;
  }
  Status Reports(const std::string& page, std::vector<ReportRecord>* reports) override {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_reports.find(page);
    *reports = it == m_reports.end() ? std::vector<ReportRecord>() : it->second;
    return Status::kOk;
  }

 private:
  struct Upload {
    NewFile file;
    int64_t touchedMs = 0;
    bool committed = false;
    int64_t committedMs = 0;
  };
  struct File {
    FileRecord record;
    // Keeps the full NewFile so that content lookups and FileKeys can see the key list.
    NewFile content;
    std::string client;
  };
  // Counts the client's files created within the last 86400000 ms (one day). Reaching the limit
  // already refuses: with filesPerDay 2 and 2 made, the result is over. A limit of 0 or less
  // disables the check.
  bool OverFiles(const std::string& client, const ClientLimits& limits) const {
    if (limits.filesPerDay <= 0) return false;
    int64_t made = 0;
    for (const auto& f : m_files)
      if (f.client == client && f.record.createdMs > FakeNowMs() - 86400000) ++made;
    return made >= limits.filesPerDay;
  }
  Status Insert(const NewFile& file, FileRecord* record) {
    FileRecord r;
    r.linkId = service::RandomHex(8);
    r.path = file.path;
    // The name is whatever follows the last '/' or '\\'. For example, "home/x\\y.bin" gives
    // "y.bin", and a path with neither keeps the whole path.
    r.name = file.path.substr(file.path.find_last_of("/\\") == std::string::npos ? 0 : file.path.find_last_of("/\\") + 1);
    r.size = file.size;
    r.chunks = int64_t(file.keys.size());
    r.editTime = file.editTime;
    r.mimeType = file.mimeType;
    r.createdMs = FakeNowMs();
    m_files.push_back({r, file, file.client});
    *record = r;
    return Status::kOk;
  }

  FakeCounts& m_counts;
  std::mutex m_lock;
  std::map<std::string, Upload> m_uploads;
  std::map<std::string, int> m_held;
  std::vector<File> m_files;  // oldest first
  std::map<std::string, std::vector<ReportRecord>> m_reports;
};

// A shared hold admits many holders at once, while an exclusive hold waits for all of them. Each
// is released when the returned object is destroyed.
class FakeLease final : public Lease {
 public:
  std::unique_ptr<Hold> Shared() override { return std::make_unique<SharedHold>(m_mutex); }
  std::unique_ptr<Hold> Exclusive() override { return std::make_unique<ExclusiveHold>(m_mutex); }

 private:
  struct SharedHold final : Hold {
    explicit SharedHold(std::shared_mutex& m) : lock(m) {}
    std::shared_lock<std::shared_mutex> lock;
  };
  struct ExclusiveHold final : Hold {
    explicit ExclusiveHold(std::shared_mutex& m) : lock(m) {}
    std::unique_lock<std::shared_mutex> lock;
  };
  std::shared_mutex m_mutex;
};

// The three, with their counts.
struct FakeStores {
  // counts is declared before stores, so it is destroyed after the fakes that refer to it.
  FakeCounts counts;
  Stores stores;
  // Non-owning pointers that let tests seed chunks or inspect the fakes directly. They stay valid
  // while the objects live, wherever stores is moved to.
  FakeChunks* chunks;
  FakeMetadata* metadata;
  FakeStores() {
    auto c = std::make_unique<FakeChunks>(counts);
    auto m = std::make_unique<FakeMetadata>(counts);
    chunks = c.get();
    metadata = m.get();
    stores.lease = std::make_unique<FakeLease>();
    stores.metadata = std::move(m);
    stores.chunks = std::move(c);
  }
};

}  // namespace chunkup::testing
