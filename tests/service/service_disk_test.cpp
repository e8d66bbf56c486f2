// The service on a disk that fills up: new data is refused with 507 and what
// is stored stays intact, while deleting files and collecting chunks still
// work, so the owner can make room through the service itself.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/service/service_test_util.h"

namespace chunkup::testing {
namespace {

// A tmpfs of a few MiB mounted for one test (we run as root) and lazily
// unmounted at its end.
class SmallDisk {
 public:
  explicit SmallDisk(int mib) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/chunkup-disk-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      m_problem = std::strerror(errno);
      return;
    }
    m_dir = pattern;
    const std::string options = "size=" + std::to_string(mib) + "m";
    if (::mount("tmpfs", m_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      m_problem = std::strerror(errno);
    else
      m_mounted = true;
  }
  ~SmallDisk() {
    if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
    if (!m_dir.empty()) ::rmdir(m_dir.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return m_mounted; }
  const std::string& Problem() const { return m_problem; }
  std::string PathOf(const std::string& name) const { return m_dir + "/" + name; }

  // Writes a file at path until the disk refuses another byte; the bytes written.
  static int64_t Fill(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const std::string block(1 << 20, 'f');
    int64_t written = 0;
    // 1 MiB pieces, then 4 KiB ones; each write either adds bytes or ends its
    // loop, and the disk is finite.
    for (size_t piece : {block.size(), size_t(4096)}) {
      for (;;) {
        const ssize_t n = ::write(fd, block.data(), piece);
        if (n <= 0) break;
        written += n;
      }
    }
    ::fsync(fd);
    ::close(fd);
    return written;
  }

 private:
  std::string m_dir;
  bool m_mounted = false;
  std::string m_problem;
};

std::string LinkIdOf(const std::string& url) {
  const size_t at = url.find("/f/") + 3;
  return url.substr(at, url.find('/', at) - at);
}

std::set<std::string> ListedLinkIds(const ServiceProcess& s) {
  std::set<std::string> ids;
  const Json::Value list = ParseJson(s.Get("/f/?format=json"));
  for (const auto& f : list["files"]) ids.insert(f["linkid"].asString());
  return ids;
}

// A service whose data dir is on a 48 MiB disk of its own. Uploads quiet for
// a second (committed ones too) stop holding their chunks; collections run
// when asked.
class ServiceDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.Problem() << "; needs root)";
    service = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"--data-dir", disk.PathOf("data"), "--gc-interval", "0", "--upload-ttl", "1"});
  }
  Json::Value Collect() {
    long status = 0;
    Json::Value collected = ParseJson(service->Post("/_control/gc", "", &status));
    EXPECT_EQ(status, 200);
    return collected;
  }

  SmallDisk disk{48};
  std::unique_ptr<ServiceProcess> service;
};

TEST_F(ServiceDisk, AFullDiskRefusesNewDataButLetsFilesBeDeletedAndCollected) {
  ServiceProcess& service = *this->service;
  const std::string kept = MakeBytes(kChunk + 1000, 61);
  const std::string doomed = MakeBytes(3 * kChunk, 62);
  const std::string doomedToo = MakeBytes(1 << 20, 66);
  const std::string late = MakeBytes(300000, 63);
  const std::string keptUrl = UploadWhole(service, "kept.bin", kept);
  const std::string doomedUrl = UploadWhole(service, "doomed.bin", doomed);
  const std::string doomedTooUrl = UploadWhole(service, "doomed-too.bin", doomedToo);
  ASSERT_FALSE(keptUrl.empty());
  ASSERT_FALSE(doomedUrl.empty());
  ASSERT_FALSE(doomedTooUrl.empty());
  // Their uploads are done with: from now on only the files hold their chunks.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Collect()["uploads_expired"].asInt(), 3);
  // An upload under way when the disk fills.
  Exchange prepared = Prepare(service, "late.bin", late);
  ASSERT_EQ(prepared.status, 200) << prepared.reply;
  ASSERT_EQ(prepared.reply["required"].size(), 1u);
  const std::string lateChunkUrl = prepared.reply["required"][0]["url"].asString();

  const std::string filler = disk.PathOf("filler");
  ASSERT_GT(SmallDisk::Fill(filler), 0);

  // Every request that would store something new says the storage is the reason.
  const std::string uuid = "4d1c6a1e-7d3b-4c1e-9a57-0f1e2d3c4b5a";
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    std::string body;
  } refused[] = {
      {"a chunk PUT", "PUT", lateChunkUrl, late},
      {"a prepare", "POST", "/anonymous/prepare_put", PrepareBody("new.bin", 1000, KeysOf(MakeBytes(1000, 64)))},
      {"a commit of held content", "POST", "/anonymous/commit_put", CommitBody("again.bin", kept.size(), KeysOf(kept))},
      {"a report", "POST", "/g/receive/" + uuid + "?filesize=10&uploaded=0&speed=0&name=a.bin", ""},
  };
  for (const auto& c : refused) {
    ServiceProcess::Reply reply = service.Request(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, 507) << c.what << ": " << reply.body;
    EXPECT_TRUE(ParseJson(reply.body)["error"].isString()) << c.what << ": " << reply.body;
  }

  // The owner can still make room: a listed file is deleted and leaves the list.
  const std::string doomedId = LinkIdOf(doomedUrl);
  ServiceProcess::Reply deleted = service.Request("DELETE", "/f/" + doomedId);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(service.Request("DELETE", "/f/0123456789abcdef").status, 404) << "an unknown link id is still unknown";
  std::set<std::string> listed = ListedLinkIds(service);
  EXPECT_EQ(listed.count(doomedId), 0u);
  EXPECT_EQ(listed.count(LinkIdOf(keptUrl)), 1u);
  // With the reserve used up too, a delete says the storage is the reason
  // and keeps the file listed ...
  const std::string moreFiller = disk.PathOf("more-filler");
  SmallDisk::Fill(moreFiller);
  const std::string doomedTooId = LinkIdOf(doomedTooUrl);
  deleted = service.Request("DELETE", "/f/" + doomedTooId);
  EXPECT_EQ(deleted.status, 507) << deleted.body;
  EXPECT_TRUE(ParseJson(deleted.body)["error"].isString()) << deleted.body;
  EXPECT_EQ(ListedLinkIds(service).count(doomedTooId), 1u);
  // ... and a collection, though it cannot write, still deletes the chunks of
  // the deleted file, and only those.
  Json::Value collected = Collect();
  EXPECT_EQ(collected["chunks_removed"].asInt(), 3) << collected;
  for (size_t i = 0; i < 3; ++i)
    EXPECT_FALSE(std::filesystem::exists(ChunkFileOf(disk.PathOf("data"), ChunkOf(doomed, i)))) << i;
  ASSERT_EQ(::unlink(moreFiller.c_str()), 0);
  deleted = service.Request("DELETE", "/f/" + doomedTooId);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(ListedLinkIds(service), std::set<std::string>{LinkIdOf(keptUrl)});
  collected = Collect();
  EXPECT_EQ(collected["chunks_removed"].asInt(), 1) << collected;

  // Space freed by hand: uploads work again, and what was stored is intact.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  const std::string lateUrl = UploadWhole(service, "late.bin", late);
  const std::string after = MakeBytes(2 * kChunk, 65);
  const std::string afterUrl = UploadWhole(service, "after.bin", after);
  EXPECT_TRUE(service.Get(lateUrl) == late);
  EXPECT_TRUE(service.Get(afterUrl) == after);
  EXPECT_TRUE(service.Get(keptUrl) == kept);

  const std::string log = service.LogText();
  EXPECT_NE(log.find("disk is full"), std::string::npos) << log;
  EXPECT_NE(log.find("reserve released so deleting a file can go on"), std::string::npos) << log;
  EXPECT_NE(log.find("reserve restored"), std::string::npos) << log;
}

TEST_F(ServiceDisk, AFullDiskStillForgetsAbandonedUploadsAndTakesDataOnceTheyAreGone) {
  ServiceProcess& service = *this->service;
  const std::string kept = MakeBytes(1000, 71);
  const std::string keptUrl = UploadWhole(service, "kept.bin", kept);
  // An upload that sent its chunks and never committed.
  const std::string abandoned = MakeBytes(3 * kChunk, 72);
  Exchange prepared = Prepare(service, "abandoned.bin", abandoned);
  ASSERT_EQ(prepared.status, 200) << prepared.reply;
  for (const auto& item : prepared.reply["required"]) {
    long status = 0;
    service.Put(item["url"].asString(), ChunkOf(abandoned, item["index"].asUInt()), &status);
    ASSERT_EQ(status, 200);
  }
  ASSERT_GT(SmallDisk::Fill(disk.PathOf("filler")), 0);
  const std::string next = MakeBytes(2 * kChunk, 73);
  EXPECT_EQ(Prepare(service, "next.bin", next).status, 507);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Json::Value collected = Collect();
  // The abandoned upload, and kept.bin's, done with since its commit.
  EXPECT_EQ(collected["uploads_expired"].asInt(), 2) << collected;
  EXPECT_EQ(collected["chunks_removed"].asInt(), 3) << collected;
  // The chunks it deleted made room for the reserve and new data, with the
  // disk's filler still in place.
  const std::string nextUrl = UploadWhole(service, "next.bin", next);
  EXPECT_TRUE(service.Get(nextUrl) == next);
  EXPECT_TRUE(service.Get(keptUrl) == kept);
  const std::string log = service.LogText();
  EXPECT_NE(log.find("reserve released so collection can go on"), std::string::npos) << log;
  EXPECT_NE(log.find("reserve restored"), std::string::npos) << log;
}

}  // namespace
}  // namespace chunkup::testing
