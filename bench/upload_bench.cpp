// One upload of one file (or of several files at once), timed, for
// upload_vs_curl.sh and rate_limit.sh: the upload thread's work (hashing,
// prepare, chunk PUTs, commit) on the real library code, against a service at
// HOST:PORT, followed by its reports (one pass for a finished upload). Prints
// status=200 for a stored upload, 409 for one the service already held, the
// seconds taken (all of it, and up to the moment the host could see the URL,
// before the reports), the CPU time (user + system) of the whole process, its
// resident memory before the upload and at its peak, and the MiB per second
// of all files up to the moment the host could see every URL.
// CHUNKUP_PARALLEL_CHUNKS and CHUNKUP_RATE_LIMIT apply as in any host.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "task/file_task.h"

namespace {

// A field of /proc/self/status in KiB, or -1.
long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

double CpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The system platform, but the upload page is not opened.
class NoBrowserPlatform final : public chunkup::Platform {
 public:
  chunkup::FilePath MakePath(const std::u16string& text) override { return m_real.MakePath(text); }
  bool PathExists(const chunkup::FilePath& path) override { return m_real.PathExists(path); }
  std::u16string FileNameOf(const std::u16string& path) override { return m_real.FileNameOf(path); }
  int OpenForRead(const chunkup::FilePath& path, chunkup::Sharing sharing,
                  std::unique_ptr<chunkup::ReadableFile>* file) override {
    return m_real.OpenForRead(path, sharing, file);
  }
  void SleepMs(uint32_t ms) override { m_real.SleepMs(ms); }
  uint64_t MonotonicMs() override { return m_real.MonotonicMs(); }
  std::unique_ptr<chunkup::PlatformThread> StartThread(std::function<void()> body) override {
    return m_real.StartThread(std::move(body));
  }
  std::u16string SystemCodePageToUtf16(const std::string& text) override { return m_real.SystemCodePageToUtf16(text); }
  std::string NewUuid() override { return m_real.NewUuid(); }
  void OpenUrl(const std::u16string&) override {}

 private:
  chunkup::Platform& m_real = chunkup::SystemPlatform();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT FILE...\n", argv[0]);
    return 2;
  }
  NoBrowserPlatform platform;
  // Several files go up at once, each on a thread of its own as a host would
  // send them; the figures are for all of them together.
  std::vector<std::unique_ptr<chunkup::CFileTask>> tasks;
  std::vector<std::string> paths(argv + 2, argv + argc);
  for (size_t i = 0; i < paths.size(); ++i) {
    tasks.push_back(std::make_unique<chunkup::CFileTask>(0, platform,
                                                         chunkup::Endpoints{argv[1], std::string("http://") + argv[1]}));
  }

  const long idle = StatusKiB("VmRSS");
  {
    // Start the peak count afresh so it covers the upload alone.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const auto since = [&start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // A host polling as hosts do sees the URL once the commit is answered; the
  // reports go on after that. Polled every 2 ms, up to when every Run returns.
  std::atomic<size_t> ran{0};
  double uploadSeconds = -1;
  std::thread watcher([&] {
    for (;;) {
      const bool last = ran.load() == tasks.size();
      bool allSeen = true;
      for (auto& task : tasks) {
        UploadInfo seen{};
        task->FillInfo(&seen);
        allSeen = allSeen && (seen.url[0] != 0 || seen.state > UPLOAD_STATE_OK);  // NONE until the size is known
      }
      if (allSeen || last) {
        uploadSeconds = since();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> runs;
  for (size_t i = 0; i < tasks.size(); ++i) {
    runs.emplace_back([&, i] {
      tasks[i]->Run(std::u16string(paths[i].begin(), paths[i].end()));  // the script passes ASCII paths
      ++ran;
    });
  }
  for (auto& run : runs) run.join();
  const double seconds = since();
  watcher.join();
  const long peak = StatusKiB("VmHWM");
  const double cpu = CpuSeconds() - cpuBefore;

  int status = 200;
  uint64_t bytes = 0;
  for (auto& task : tasks) {
    UploadInfo info{};
    task->FillInfo(&info);
    bytes += info.fileSize;
    const bool ok = info.state == UPLOAD_STATE_OK && info.url[0] != 0;
    if (!ok) {
      status = info.state;
    } else if (status == 200 && chunkup_slot_text(&info.linkid)[0]) {
      status = 409;
    }
  }
  std::printf(
      "status=%d seconds=%.3f upload_seconds=%.3f cpu_seconds=%.3f idle_rss_kib=%ld peak_rss_kib=%ld files=%zu "
      "mib_per_second=%.3f\n",
      status, seconds, uploadSeconds, cpu, idle, peak, tasks.size(),
      uploadSeconds > 0 ? static_cast<double>(bytes) / 1048576.0 / uploadSeconds : 0.0);
  return status == 200 || status == 409 ? 0 : 1;
}
