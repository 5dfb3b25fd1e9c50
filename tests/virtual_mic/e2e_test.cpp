// The virtual microphone across processes: tovali-headless writes the ring from its own process while
// the audio-server stand-in, in another, records the device of the dlopen'd plug-in. The program runs
// with a /dev/shm of its own (private_shm.h), which both children share with it.
//
// Nothing here assumes the machine's speed: the writer follows the reader's observed position, and the
// recording's silences are bounded by the frames the server reported, not by the test's clock. The
// time-outs only end a run that hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/process.h"
#include "base/ring_header.h"
#include "headless_client.h"
#include "private_shm.h"
#include "proc_view.h"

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

// Hang guards only: a healthy run finishes each wait far sooner, however busy the machine.
constexpr auto kHang = 60s;
// The server records until it is told to stop; its duration only bounds a run whose test died.
constexpr double kMaxSeconds = 600;

// Waits until `done` holds, checking every millisecond; false after the hang guard.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds guard = kHang) {
  const auto give_up = Clock::now() + guard;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The audio-server stand-in as a child process, recording in real time until stopped; its JSON lines
// are collected as they come, its progress lines kept as the frames recorded so far.
class AudioServer {
 public:
  explicit AudioServer(const std::string& wav) {
    spawned_ = Clock::now();
    Result<SpawnedChild> child = spawn_process({.program = TOVALI_AUDIO_SERVER_EXE,
                                                .args = {"--record", wav, "--seconds", std::to_string(kMaxSeconds),
                                                         "--buffer", "512", "--progress", TOVALI_DRIVER_BUNDLE},
                                                .out = ChildStream::pipe()});
    EXPECT_TRUE(child.ok()) << child.error();
    if (!child) return;
    pid_ = child->pid;
    reader_ = std::thread([this, fd = child->out.release()] {
      std::string pending;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          json line = json::parse(pending.substr(0, nl), nullptr, false);
          if (line.is_object() && line.contains("progress")) {
            frames_.store(line["progress"]["frames"].get<size_t>());
            continue;
          }
          std::lock_guard lock(mu_);
          lines_.push_back(std::move(line));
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
  // Frames recorded so far, as last reported: at least that many were recorded by now.
  size_t frames() const { return frames_.load(); }
  // The most frames that can be recorded by now, the cycle under way included: the server starts after
  // the spawn and never runs a cycle before its buffer's time has passed. Unlike a report it never lags.
  size_t at_most_recorded() const {
    const double seconds = std::chrono::duration<double>(Clock::now() - spawned_).count();
    return static_cast<size_t>(seconds * 48000) + 512;
  }
  bool wait_frames(size_t at_least) {
    return wait_until([&] { return frames() >= at_least; });
  }
  // Ends the recording; the server writes what it holds and exits.
  int stop() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    if (WIFSIGNALED(status)) ADD_FAILURE() << "the audio server died of signal " << WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  Clock::time_point spawned_;
  std::thread reader_;
  std::atomic<size_t> frames_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> lines_;
};

// A look at the ring's indices from outside both peers; read-write, so a test can play a hostile process.
class RingObserver {
 public:
  RingObserver() {
    int fd = ::shm_open(virtual_mic::kRingName, O_RDWR, 0);
    EXPECT_GE(fd, 0);
    map_ = ::mmap(nullptr, virtual_mic::kRingObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(map_, MAP_FAILED);
  }
  ~RingObserver() { ::munmap(map_, virtual_mic::kRingObjectSize); }
  virtual_mic::VirtualMicRingHeader* header() { return virtual_mic::ring_header(map_); }
  // Unread samples: the delay of the newest sample behind the writer.
  uint64_t fill() {
    uint64_t r = virtual_mic::load_acquire(header()->read_index);
    uint64_t w = virtual_mic::load_acquire(header()->write_index);
    return w > r ? w - r : 0;
  }
  uint64_t read_index() { return virtual_mic::load_acquire(header()->read_index); }

 private:
  void* map_ = nullptr;
};

std::vector<float> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return {};
  EXPECT_EQ(std::string(bytes.data() + 36, 4), "data");
  std::vector<float> samples((bytes.size() - 44) / 4);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 4);
  return samples;
}

// The most a writer keeps unread before it sends the next block: afterwards at most 4800 samples
// (100 ms) are unread, so the writer never triggers the resynchronisation, whatever the two paces.
constexpr uint64_t kLead = 4800 - kBlock;

class VirtualMicE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVALI_REQUIRE_PRIVATE_SHM();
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
  // Sends the block once the reader has taken enough to keep the queue within kLead + one block.
  void write_paced(HeadlessClient& app, RingObserver& ring, size_t block) {
    ASSERT_TRUE(wait_until([&] { return ring.fill() <= kLead; })) << "the reader stopped reading";
    write_block(app, block);
  }
  std::string wav_;
};

// The ring of this program is not the machine's: another run, or the user's own application, never
// sees it, while the processes the test starts do.
TEST(PrivateShm, TheRingObjectIsSharedWithTheChildrenOnly) {
  TOVALI_REQUIRE_PRIVATE_SHM();
  const std::optional<std::string> our_mounts = testing::proc_link(::getpid(), "ns/mnt");
  ASSERT_TRUE(our_mounts);
  EXPECT_NE(our_mounts, testing::proc_link(::getppid(), "ns/mnt"));
  ::shm_unlink(virtual_mic::kRingName);
  int fd = ::shm_open(virtual_mic::kRingName, O_CREAT | O_RDWR | O_EXCL, 0666);
  ASSERT_GE(fd, 0) << "the private /dev/shm starts without a ring";
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(virtual_mic::kRingObjectSize)), 0);
  struct stat ours {};
  ASSERT_EQ(::fstat(fd, &ours), 0);
  ::close(fd);
  {
    RingObserver ring;
    ring.header()->magic = virtual_mic::kRingMagic;
    ring.header()->read_index = 4242;
  }
  // The parent's view, unless it has ended or shows no such object.
  if (std::optional<struct stat> outside =
          testing::proc_file_status(::getppid(), std::string("root/dev/shm") + virtual_mic::kRingName)) {
    EXPECT_FALSE(outside->st_dev == ours.st_dev && outside->st_ino == ours.st_ino) << "seen from outside";
  }
  HeadlessClient app;
  EXPECT_EQ(app.call("virtual_mic_consumer_pos").value, 4242) << "the application reads the same object";
  EXPECT_EQ(app.close_and_wait(), 0);
  ::shm_unlink(virtual_mic::kRingName);
}

// Every written sample is recorded once and in order (no gap, no repeat), and the queue never holds
// more than 140 ms. Where the writer was late the device plays silence between two samples: that is an
// underrun of this run, not a lost sample.
TEST_F(VirtualMicE2E, TheRecordingHoldsTheSignalWithoutGapOrRepeatAndABoundedDelay) {
  HeadlessClient app;
  ASSERT_TRUE(app.call("virtual_mic_start").ok);
  EXPECT_EQ(app.call("virtual_mic_consumer_pos").value, 0);
  AudioServer server(wav_);
  auto started = server.wait_line("started", kHang);
  ASSERT_TRUE(started) << "the audio server did not start I/O";
  RingObserver ring;

  constexpr size_t kBlocks = 40;
  std::vector<uint64_t> delays;
  for (size_t b = 0; b < kBlocks; ++b) {
    write_paced(app, ring, b);
    delays.push_back(ring.fill());
  }
  // The writer stops; the device plays out the rest and then silence.
  ASSERT_TRUE(wait_until([&] { return ring.fill() == 0; })) << "the rest was not played";
  EXPECT_EQ(app.call("virtual_mic_consumer_pos").value.get<int64_t>(), int64_t(kBlocks * kBlock));
  ASSERT_TRUE(server.wait_frames(server.frames() + 2 * 4800)) << "the server stopped recording";
  EXPECT_EQ(server.stop(), 0);
  ASSERT_TRUE(app.call("virtual_mic_stop").ok);
  EXPECT_EQ(app.close_and_wait(), 0);

  auto rec = read_wav(wav_);
  size_t first = 0;
  while (first < rec.size() && rec[first] == 0.0f) ++first;
  ASSERT_LT(first + kBlocks * kBlock, rec.size()) << "the signal did not fit into the recording";
  size_t next = 0, underruns = 0, i = first;
  for (; i < rec.size() && next < kBlocks * kBlock; ++i) {
    if (rec[i] == 0.0f) {
      if (rec[i - 1] != 0.0f) ++underruns;
      continue;
    }
    ASSERT_EQ(rec[i], signal_value(next)) << "sample " << next << " of the signal, at " << i;
    ++next;
  }
  EXPECT_EQ(next, kBlocks * kBlock) << "every sample of the signal arrived";
  for (; i < rec.size(); ++i) ASSERT_EQ(rec[i], 0.0f) << "at " << i;
  for (float x : rec) ASSERT_TRUE(x >= -1.0f && x <= 1.0f);
  for (size_t b = 0; b < delays.size(); ++b) EXPECT_LE(delays[b], 6720u) << "block " << b;  // 140 ms
  RecordProperty("underruns", static_cast<int>(underruns));
}

TEST_F(VirtualMicE2E, SilenceWhileStoppedAndABoundedDelayAfterABurst) {
  HeadlessClient app;
  ASSERT_TRUE(app.call("virtual_mic_start").ok);
  AudioServer server(wav_);
  ASSERT_TRUE(server.wait_line("started", kHang));
  RingObserver ring;

  // Nothing written yet: the device plays 400 ms of silence.
  ASSERT_TRUE(server.wait_frames(48000 * 4 / 10));
  const size_t silent = server.frames();
  size_t block = 0;
  std::vector<uint64_t> fills;
  for (int i = 0; i < 10; ++i) {
    write_block(app, block++);
    fills.push_back(ring.fill());
  }
  for (int i = 1; i <= 15; ++i) {
    write_paced(app, ring, block++);
    fills.push_back(ring.fill());
  }
  ASSERT_TRUE(app.call("virtual_mic_stop").ok);
  EXPECT_EQ(ring.fill(), 0u) << "a stop drops what was not played";
  // No cycle that begins after this point can hold a sample.
  const size_t stopped_at = server.at_most_recorded();
  auto late = app.call("virtual_mic_write", {{"samplesB64", block_text(block)}});
  EXPECT_TRUE(late.ok && late.value.is_null()) << "a write after the stop is ignored";
  ASSERT_TRUE(server.wait_frames(stopped_at + 48000 / 2)) << "the server stopped recording";
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(app.close_and_wait(), 0);

  for (size_t i = 0; i < fills.size(); ++i) EXPECT_LE(fills[i], 4800u + kBlock) << "write " << i;
  auto rec = read_wav(wav_);
  size_t first = 0;
  while (first < rec.size() && rec[first] == 0.0f) ++first;
  EXPECT_GE(first, silent) << "silence before the first write";
  EXPECT_GE(first, 48000u / 10);
  size_t last = rec.size();
  while (last > 0 && rec[last - 1] == 0.0f) --last;
  EXPECT_LE(last, stopped_at) << "silence after the stop";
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
  // The paced blocks are never resynchronised; the stop drops at most one queue (4800 samples) of them.
  EXPECT_GT(signal, 10 * kBlock) << "the paced blocks after the burst arrived";
  EXPECT_GE(signal, 15 * kBlock - 4800);
}

// A FIFO at the ring's name (anyone may make one) must not hold the main thread: later calls are
// answered and end of input still ends the application.
TEST_F(VirtualMicE2E, AFifoAtTheRingsNameIsRefusedAndTheApplicationKeepsServing) {
  ASSERT_EQ(::mkfifo((std::string("/dev/shm") + virtual_mic::kRingName).c_str(), 0666), 0);
  HeadlessClient app;
  EXPECT_EQ(app.call("virtual_mic_consumer_pos").value, -1);
  auto start = app.call("virtual_mic_start");
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.value, "shm_open failed: errno 22");
  EXPECT_EQ(app.call("virtual_mic_consumer_pos").value, -1);
  auto write = app.call("virtual_mic_write", {{"samplesB64", block_text(0)}});
  EXPECT_TRUE(write.ok && write.value.is_null()) << "not running: ignored";
  EXPECT_EQ(app.close_and_wait(), 0);
}

// Another process shrinks the ring while both sides use it: the application's write answers the size,
// the server keeps recording silence, and a new start brings the virtual microphone back.
TEST_F(VirtualMicE2E, ARingShrunkUnderBothSidesIsAnErrorAndSilenceNotACrash) {
  HeadlessClient app;
  ASSERT_TRUE(app.call("virtual_mic_start").ok);
  AudioServer server(wav_);
  ASSERT_TRUE(server.wait_line("started", kHang));
  RingObserver ring;
  for (size_t b = 0; b < 3; ++b) write_paced(app, ring, b);
  ASSERT_TRUE(wait_until([&] { return ring.fill() == 0; }));

  // Shrunk to its header, with samples claimed in the pages it lost: a reader that trusted the mapping
  // would fault on its next cycle.
  const uint64_t r = ring.read_index();
  const int fd = ::shm_open(virtual_mic::kRingName, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 40), 0);
  // Claimed only once every cycle that may have looked at the size before the shrink is over.
  ASSERT_TRUE(server.wait_frames(server.at_most_recorded())) << "the server stopped recording";
  virtual_mic::store_release(ring.header()->write_index, r + 90000);
  const size_t shrunk_at = server.at_most_recorded();
  auto refused = app.call("virtual_mic_write", {{"samplesB64", block_text(3)}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "ring object shrunk to 40 bytes (want 384040)");
  EXPECT_EQ(app.call("virtual_mic_consumer_pos").value, -1);
  ASSERT_TRUE(server.wait_frames(shrunk_at + 4 * 512)) << "the server stopped recording";
  EXPECT_EQ(ring.read_index(), r) << "nothing read from the lost pages";

  ASSERT_TRUE(app.call("virtual_mic_start").ok) << "a start grows the object back";
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 384040);
  ::close(fd);
  write_paced(app, ring, 4);
  ASSERT_TRUE(wait_until([&] { return ring.fill() == 0; })) << "the plug-in took the ring up again";
  EXPECT_EQ(app.call("virtual_mic_consumer_pos").value.get<int64_t>(), int64_t(r + kBlock));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(app.close_and_wait(), 0);

  auto rec = read_wav(wav_);
  size_t next = 0;
  for (float x : rec) {
    if (x == 0.0f) continue;
    // Blocks 0 to 2 before the shrink, block 4 after the new start.
    ASSERT_EQ(x, signal_value(next < 3 * kBlock ? next : next + kBlock)) << "sample " << next;
    ++next;
  }
  EXPECT_EQ(next, 4 * kBlock) << "the blocks before the shrink and the one after the new start";
}

}  // namespace
}  // namespace tovali
