// The virtual microphone across processes: tovali-headless writes the ring from its own process while
// the audio-server stand-in, in another, records the device of the dlopen'd plug-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headless_client.h"
#include "src/lib/base/base64.h"
#include "src/virtual_mic/ring_header.h"

extern char** environ;

namespace tovali {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessClient;
using testing::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 1920;

// The known signal: a ramp whose every value names its position.
float signal_value(size_t i) { return -0.9f + 1.8f * static_cast<float>(i % 96000 + 1) / 96001.0f; }
std::optional<size_t> signal_index(float v) {
  const long i = std::lround((static_cast<double>(v) + 0.9) / 1.8 * 96001.0) - 1;
  if (i < 0 || i >= 96000 || signal_value(static_cast<size_t>(i)) != v) return std::nullopt;
  return static_cast<size_t>(i);
}

std::string block_text(size_t block) {
  std::vector<float> samples(kBlock);
  for (size_t k = 0; k < kBlock; ++k) samples[k] = signal_value(block * kBlock + k);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * 4));
}

// The audio-server stand-in as a child process; its JSON lines are collected as they come.
class AudioServer {
 public:
  explicit AudioServer(const std::string& wav, double seconds) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {TOVALI_AUDIO_SERVER_EXE, "--record", wav, "--seconds", std::to_string(seconds),
                                     "--buffer", "512", TOVALI_DRIVER_BUNDLE};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          std::lock_guard lock(mu_);
          lines_.push_back(json::parse(pending.substr(0, nl), nullptr, false));
          cv_.notify_all();
        }
      }
      ::close(fd);
    });
  }
  ~AudioServer() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  std::optional<json> wait_line(const std::string& key, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto& l : lines_)
        if (l.is_object() && l.contains(key)) return found = l[key], true;
      return false;
    });
    return found;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> lines_;
};

// A read-only look at the ring's indices from outside both peers.
class RingObserver {
 public:
  RingObserver() {
    int fd = ::shm_open(virtual_mic::kRingName, O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    map_ = ::mmap(nullptr, virtual_mic::kRingObjectSize, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(map_, MAP_FAILED);
  }
  ~RingObserver() { ::munmap(map_, virtual_mic::kRingObjectSize); }
  // Unread samples: the delay of the newest sample behind the writer.
  uint64_t fill() {
    auto* h = virtual_mic::ring_header(map_);
    uint64_t r = virtual_mic::load_acquire(h->read_index);
    uint64_t w = virtual_mic::load_acquire(h->write_index);
    return w > r ? w - r : 0;
  }

 private:
  void* map_ = nullptr;
};

std::vector<float> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.data() + 36, 4), "data");
  std::vector<float> samples((bytes.size() - 44) / 4);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 4);
  return samples;
}

class VirtualMicE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::shm_unlink(virtual_mic::kRingName);
    wav_ = ::testing::TempDir() + "vmic_e2e_" + std::to_string(::getpid()) + ".wav";
  }
  void TearDown() override {
    ::unlink(wav_.c_str());
    ::shm_unlink(virtual_mic::kRingName);
  }
  void write_block(HeadlessClient& app, size_t block) {
    auto a = app.call("virtual_mic_write", {{"samplesB64", block_text(block)}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
  }
  std::string wav_;
};

TEST_F(VirtualMicE2E, TheRecordingHoldsTheSignalWithoutGapOrRepeatAndABoundedDelay) {
  HeadlessClient app;
  ASSERT_TRUE(app.call("virtual_mic_start").ok);
  EXPECT_EQ(app.call("virtual_mic_consumer_pos").value, 0);
  AudioServer server(wav_, 3.0);
  auto started = server.wait_line("started", 30s);
  ASSERT_TRUE(started) << "the audio server did not start I/O";
  RingObserver ring;

  // Two blocks ahead, then one every 40 ms, as the pages' mixer sends them.
  constexpr size_t kBlocks = 40;
  std::vector<uint64_t> delays;
  const auto t0 = Clock::now();
  for (size_t b = 0; b < kBlocks; ++b) {
    if (b >= 2) std::this_thread::sleep_until(t0 + (b - 1) * 40ms);
    write_block(app, b);
    delays.push_back(ring.fill());
  }
  // The writer stops; the device plays out the rest and then silence.
  while (ring.fill() > 0 && Clock::now() - t0 < 10s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_GT(app.call("virtual_mic_consumer_pos").value.get<int64_t>(), int64_t(kBlocks * kBlock) - 1);
  ASSERT_TRUE(app.call("virtual_mic_stop").ok);
  EXPECT_EQ(app.close_and_wait(), 0);

  auto rec = read_wav(wav_);
  ASSERT_EQ(rec.size(), 3u * 48000u);
  size_t first = 0;
  while (first < rec.size() && rec[first] == 0.0f) ++first;
  ASSERT_LT(first + kBlocks * kBlock, rec.size()) << "the signal did not fit into the recording";
  for (size_t i = 0; i < kBlocks * kBlock; ++i)
    ASSERT_EQ(rec[first + i], signal_value(i)) << "sample " << i << " of the signal";
  for (size_t i = first + kBlocks * kBlock; i < rec.size(); ++i) ASSERT_EQ(rec[i], 0.0f) << "at " << i;
  for (float x : rec) ASSERT_TRUE(x >= -1.0f && x <= 1.0f);
  for (size_t b = 1; b < delays.size(); ++b) {
    EXPECT_GE(delays[b], 1440u) << "block " << b;  // 30 ms
    EXPECT_LE(delays[b], 6720u) << "block " << b;  // 140 ms
  }
}

TEST_F(VirtualMicE2E, SilenceWhileStoppedAndABoundedDelayAfterABurst) {
  HeadlessClient app;
  ASSERT_TRUE(app.call("virtual_mic_start").ok);
  AudioServer server(wav_, 3.0);
  ASSERT_TRUE(server.wait_line("started", 30s));
  RingObserver ring;

  std::this_thread::sleep_for(400ms);  // nothing written yet: silence
  size_t block = 0;
  std::vector<uint64_t> fills;
  for (int i = 0; i < 10; ++i) {
    write_block(app, block++);
    fills.push_back(ring.fill());
  }
  const auto t0 = Clock::now();
  for (int i = 1; i <= 15; ++i) {
    std::this_thread::sleep_until(t0 + i * 40ms);
    write_block(app, block++);
    fills.push_back(ring.fill());
  }
  ASSERT_TRUE(app.call("virtual_mic_stop").ok);
  EXPECT_EQ(ring.fill(), 0u) << "a stop drops what was not played";
  auto late = app.call("virtual_mic_write", {{"samplesB64", block_text(block)}});
  EXPECT_TRUE(late.ok && late.value.is_null()) << "a write after the stop is ignored";
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(app.close_and_wait(), 0);

  for (size_t i = 0; i < fills.size(); ++i) EXPECT_LE(fills[i], 4800u + kBlock) << "write " << i;
  auto rec = read_wav(wav_);
  ASSERT_EQ(rec.size(), 3u * 48000u);
  size_t first = 0;
  while (first < rec.size() && rec[first] == 0.0f) ++first;
  EXPECT_GE(first, 48000u / 10) << "silence before the first write";
  size_t last = rec.size();
  while (last > 0 && rec[last - 1] == 0.0f) --last;
  EXPECT_GE(rec.size() - last, 48000u / 2) << "silence after the stop";
  // Samples may be skipped where the writer resynchronised, but never repeated or reordered.
  std::optional<size_t> previous;
  size_t signal = 0;
  for (size_t i = first; i < last; ++i) {
    ASSERT_TRUE(rec[i] >= -1.0f && rec[i] <= 1.0f);
    if (rec[i] == 0.0f) continue;
    auto index = signal_index(rec[i]);
    ASSERT_TRUE(index) << "not a signal value at " << i << ": " << rec[i];
    if (previous) {
      ASSERT_GT(*index, *previous) << "at " << i;
    }
    previous = index;
    ++signal;
  }
  // The stop drops up to one queue (6720 samples) of the last paced blocks.
  EXPECT_GT(signal, 10 * kBlock) << "the paced blocks after the burst arrived";
}

}  // namespace
}  // namespace tovali
