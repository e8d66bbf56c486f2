// How long the embedded store's collection keeps other callers waiting when
// files hold very long key lists, and what one small request costs next to
// such files. Prints figures; asserts nothing.
//
//   store_collection_bench DIR [RECORDS] [KEYS]   (default 100 records of 260,000 keys)
//
// DIR must not exist yet (it becomes the data folder). The records are of one
// content (what anyone who knows a file can make), plus RECORDS/10 contents
// of KEYS keys of their own; all are deleted before the second collection,
// which then drops every key row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "service/core/collection.h"
#include "service/store/embedded/embedded.h"
#include "service/store/embedded/sqlite_metadata.h"
#include "service/text/chunk_key.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace chunkup::service;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<std::string> Keys(int content, int count) {
  std::vector<std::string> keys;
  keys.reserve(size_t(count));
  for (int i = 0; i < count; ++i) keys.push_back(Sha1Key(std::to_string(content) + ":" + std::to_string(i)));
  return keys;
}

// Runs a small request (find a file, read one key of it, find an upload's
// chunk) over and over while `busy` runs; the slowest one, and how many of
// them waited more than 100 ms.
struct Waits {
  double slowest = 0;
  double p99 = 0;
  int over100 = 0;
  int count = 0;
};
template <class Busy>
Waits SmallRequestsDuring(store::Stores& s, const std::string& linkId, const std::string& uploadId, Busy busy,
                          double* busyMs) {
  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread small([&] {
    while (!done) {
      const auto start = Clock::now();
      store::FileRecord f;
      std::vector<std::string> keys;
      store::UploadChunk chunk;
      s.metadata->FindFile(linkId, &f);
      s.metadata->FileKeys(linkId, 1000, 1, &keys);
      s.metadata->FindUploadChunk(uploadId, 200000, &chunk);
      waits.push_back(Ms(Clock::now() - start));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = Clock::now();
  busy();
  *busyMs = Ms(Clock::now() - start);
  done = true;
  small.join();
  Waits w;
  std::sort(waits.begin(), waits.end());
  w.count = int(waits.size());
  if (!waits.empty()) {
    w.slowest = waits.back();
    w.p99 = waits[waits.size() * 99 / 100];
  }
  for (double ms : waits) w.over100 += ms > 100 ? 1 : 0;
  return w;
}

void Print(const char* what, double busyMs, const Waits& w) {
  std::printf("%s: %.0f ms; %d small requests meanwhile: slowest %.1f ms, 99th percentile %.1f ms, %d over 100 ms\n",
              what, busyMs, w.count, w.slowest, w.p99, w.over100);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: store_collection_bench DIR [RECORDS] [KEYS]\n");
    return 2;
  }
  const int records = argc > 2 ? std::atoi(argv[2]) : 100;
  const int keyCount = argc > 3 ? std::atoi(argv[3]) : 260000;
  store::Stores s;
  std::string error;
  if (!store::OpenEmbedded(argv[1], &s, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  store::NewFile file;
  file.path = "big.bin";
  file.keys = Keys(0, keyCount);
  file.size = int64_t(keyCount) * kChunkSize;
  file.editTime = "1";
  file.mimeType = "application/octet-stream";
  auto start = Clock::now();
  std::vector<std::string> links;
  store::FileRecord record;
  for (int i = 0; i < records; ++i) {
    file.client = "10.0.0." + std::to_string(i % 200);
    const auto s1 = i == 0 ? s.metadata->AddFile(file, {}, &record) : s.metadata->FileForContent(file, {}, &record);
    if (s1 != store::Status::kOk) return 1;
    links.push_back(record.linkId);
  }
  std::printf("%d records of one content of %d keys: %.0f ms to write\n", records, keyCount, Ms(Clock::now() - start));
  start = Clock::now();
  for (int c = 1; c <= std::max(1, records / 10); ++c) {
    store::NewFile own = file;
    own.keys = Keys(c, keyCount);
    if (s.metadata->AddFile(own, {}, &record) != store::Status::kOk) return 1;
    links.push_back(record.linkId);
  }
  std::printf("%d more contents of %d keys each: %.0f ms to write\n", std::max(1, records / 10), keyCount,
              Ms(Clock::now() - start));
  std::string uploadId;
  store::NewFile upload = file;
  upload.keys = Keys(999, keyCount);
  if (s.metadata->CreateUpload(upload, {}, &uploadId, nullptr) != store::Status::kOk) return 1;
  {
    // A prepare of one more new file of that size, next to small requests.
    store::NewFile next = file;
    next.keys = Keys(998, keyCount);
    std::string nextId;
    double busyMs = 0;
    const Waits w = SmallRequestsDuring(s, links[0], uploadId, [&] {
      s.metadata->CreateUpload(next, {}, &nextId, nullptr);
    }, &busyMs);
    Print("a prepare of a new file of that many keys", busyMs, w);
  }

  // Small requests next to those files.
  for (int round = 0; round < 2; ++round) {
    start = Clock::now();
    const int n = 1000;
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> keys;
      s.metadata->FileKeys(links[size_t(i) % links.size()], 123456, 1, &keys);
    }
    const double keyMs = Ms(Clock::now() - start) / n;
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
      store::UploadChunk chunk;
      s.metadata->FindUploadChunk(uploadId, i * 97, &chunk);
    }
    const double putMs = Ms(Clock::now() - start) / n;
    if (round == 1)
      std::printf("one key of a %d-key file (a 1-byte range): %.3f ms; an upload's chunk (a chunk PUT): %.3f ms\n",
                  keyCount, keyMs, putMs);
  }

  double busyMs = 0;
  Waits w = SmallRequestsDuring(s, links[0], uploadId, [&] {
    Collect(*s.metadata, *s.chunks, *s.lease, 86400000);
  }, &busyMs);
  Print("a collection with everything referenced", busyMs, w);
  for (const auto& link : links) s.metadata->DeleteFile(link);
  w = SmallRequestsDuring(s, links[0], uploadId, [&] {
    Collect(*s.metadata, *s.chunks, *s.lease, 86400000);
  }, &busyMs);
  Print("a collection after every file is deleted", busyMs, w);
  w = SmallRequestsDuring(s, links[0], uploadId, [&] {
    static_cast<store::SqliteMetadata&>(*s.metadata).WaitForSweep();
  }, &busyMs);
  Print("then dropping their key rows in the background", busyMs, w);
  return 0;
}
