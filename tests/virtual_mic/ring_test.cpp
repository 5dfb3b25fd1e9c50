// The application's half of the ring: start, stop, write and the consumer position, on a private object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "src/virtual_mic/virtual_mic.h"

namespace tovali::virtual_mic {
namespace {

// The system calls, counted, with a chosen one made to fail.
struct FakeShm {
  // A non-zero errno field makes that call fail with that errno without reaching the system; zero
  // lets it through.
  int open_errno = 0, fstat_errno = 0, truncate_errno = 0, mmap_errno = 0;
  // These count calls made through kCountingOps, so tests can check that a start reused a mapping
  // or that a failure closed the descriptor.
  int opens = 0, fstats = 0, truncates = 0, mmaps = 0, munmaps = 0, closes = 0;
  int last_flags = 0;
  mode_t last_mode = 0;
};
// Global because the capture-less lambdas in kCountingOps can reach it only this way; SetUp resets
// it for each test.
FakeShm g_fake;

const ShmOps kCountingOps{
    [](const char* name, int flags, mode_t mode) {
      ++g_fake.opens;
      g_fake.last_flags = flags;
      g_fake.last_mode = mode;
      // The comma expression sets errno and returns -1, as the real call does on failure.
      if (g_fake.open_errno) return errno = g_fake.open_errno, -1;
      return ::shm_open(name, flags, mode);
    },
    [](int fd, struct stat* st) {
      ++g_fake.fstats;
      if (g_fake.fstat_errno) return errno = g_fake.fstat_errno, -1;
      return ::fstat(fd, st);
    },
    [](int fd, off_t length) {
      ++g_fake.truncates;
      if (g_fake.truncate_errno) return errno = g_fake.truncate_errno, -1;
      return ::ftruncate(fd, length);
    },
    [](void* address, size_t length, int prot, int flags, int fd, off_t offset) {
      ++g_fake.mmaps;
      // mmap fails with MAP_FAILED, not -1, so the fake returns that.
      if (g_fake.mmap_errno) return errno = g_fake.mmap_errno, MAP_FAILED;
      return ::mmap(address, length, prot, flags, fd, offset);
    },
    [](void* address, size_t length) {
      ++g_fake.munmaps;
      return ::munmap(address, length);
    },
    [](int fd) {
      ++g_fake.closes;
      return ::close(fd);
    },
};

std::string b64_of(const std::vector<float>& samples) {
  // The floats are encoded as their raw bytes, four per sample in host order, which is what
  // virtual_mic_write decodes.
  return base64::encode(std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * 4));
}

std::vector<float> ramp(size_t n, float from) {
  std::vector<float> v(n);
  // Distinct, slowly rising values, so a test can tell exactly which sample landed in which slot.
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i) * 1e-5f;
  return v;
}

// Makes an object of `size` bytes, optionally with a header, outside the code under test.
void make_object(const std::string& name, off_t size, const VirtualMicRingHeader* header = nullptr) {
  // Made with the real calls, bypassing g_fake, so the counters only see what the code under test
  // does.
  int fd = ::shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  if (header) {
    // The header is written at offset 0, where the ring code reads it.
    ASSERT_EQ(::pwrite(fd, header, sizeof *header, 0), static_cast<ssize_t>(sizeof *header));
  }
  ::close(fd);
}

// Returns -1 when no object exists, letting tests tell "missing" from "empty".
off_t object_size(const std::string& name) {
  int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return -1;
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  return st.st_size;
}

// A private object name for each test.
std::string fresh_ring_name() {
  static int counter = 0;
  // The pid keeps parallel test processes apart, and the counter keeps tests within one process
  // apart.
  return "/tovali_vmic_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

class RingTest : public ::testing::Test {
 protected:
  // The ops are held by pointer, so they have to outlive state_. kCountingOps is a global for that
  // reason.
  explicit RingTest(const ShmOps& ops = kCountingOps)
      : name_(fresh_ring_name()), state_({}, RingServices{name_, &ops}) {}
  void SetUp() override {
    ::shm_unlink(name_.c_str());
    g_fake = {};
  }
  void TearDown() override {
    // Stopping before unlinking releases the mapping and the descriptor the test may still hold.
    virtual_mic_stop(state_);
    ::shm_unlink(name_.c_str());
  }
  void start() { ASSERT_TRUE(virtual_mic_start(state_).ok()); }
  // Valid only between a start and a stop, while state_.ring holds a mapping.
  VirtualMicRingHeader& header() { return *ring_header(state_.ring->address); }
  float* slots() { return ring_slots(state_.ring->address); }
  void set_indices(uint64_t r, uint64_t w) {
    header().read_index = r;
    header().write_index = w;
  }
  // Goes through the full decode path, as a caller would.
  Result<void> write(const std::vector<float>& samples) { return virtual_mic_write(b64_of(samples), state_); }

  std::string name_;
  VirtualMicState state_;
};

// The same, on the system's own calls.
class SystemCallsRingTest : public RingTest {
 protected:
  SystemCallsRingTest() : RingTest(system_shm_ops()) {}
};

TEST_F(RingTest, StartCreatesAndInitialisesTheObject) {
  start();
  EXPECT_EQ(g_fake.last_flags, O_CREAT | O_RDWR);
  EXPECT_EQ(g_fake.last_mode, 0666u);
  // 384040 bytes: the 96000 four-byte slots take 384000 of them, and the header sits before them.
  EXPECT_EQ(object_size(name_), 384040);
  const auto* bytes = static_cast<const unsigned char*>(state_.ring->address);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 4), (std::vector<unsigned char>{0x49, 0x4C, 0x56, 0x54}));
  // Expected defaults of a freshly created object: version 1, 48000 Hz mono, with both indices at
  // 0.
  EXPECT_EQ(header().version, 1u);
  EXPECT_EQ(header().sample_rate, 48000u);
  EXPECT_EQ(header().channels, 1u);
  EXPECT_EQ(header().capacity, 96000u);
  EXPECT_EQ(header().reserved, 0u);
  EXPECT_EQ(header().write_index, 0u);
  EXPECT_EQ(header().read_index, 0u);
  EXPECT_EQ(slots()[0], 0.0f);
  EXPECT_EQ(slots()[95999], 0.0f);
  EXPECT_TRUE(state_.active.load());
}

TEST_F(SystemCallsRingTest, TheObjectIsReadWriteForEveryUserWhateverTheUmask) {
  // A 022 umask would strip group and other write bits at creation, so 0666 here shows start sets
  // the mode itself.
  mode_t old = ::umask(022);
  auto started = virtual_mic_start(state_);
  ::umask(old);
  ASSERT_TRUE(started.ok()) << started.error();
  struct stat st;
  ASSERT_EQ(::fstat(state_.ring->descriptor, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(RingTest, EmptyTextLeavesTheIndices) {
  start();
  set_indices(100, 250);
  // An empty text decodes to zero samples and must neither move nor resynchronise the indices,
  // even though 250 − 100 is inside the lead.
  EXPECT_TRUE(virtual_mic_write("", state_).ok());
  EXPECT_EQ(header().read_index, 100u);
  EXPECT_EQ(header().write_index, 250u);
}

TEST_F(RingTest, BadInputIsRejectedAndChangesNothing) {
  start();
  set_indices(0, 10);
  // Six bytes are not a whole number of four-byte floats and are refused before anything is
  // stored.
  auto six = virtual_mic_write(base64::encode(std::string_view("abcdef")), state_);
  ASSERT_FALSE(six.ok());
  EXPECT_EQ(six.error(), "sample buffer length not f32-aligned");
  auto bad = virtual_mic_write("not base64!", state_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("base64 decode failed: ", 0), 0u) << bad.error();
  EXPECT_GT(bad.error().size(), std::string("base64 decode failed: ").size());
  // Both failures leave write_index at 10, so a rejected block never moves the producer.
  EXPECT_EQ(header().write_index, 10u);
}

TEST_F(RingTest, WhileStoppedAWriteAnswersNullWithoutDecoding) {
  // While stopped, a write answers success before decoding, so even invalid text is accepted.
  EXPECT_TRUE(virtual_mic_write("not base64!", state_).ok());
  EXPECT_TRUE(virtual_mic_write(base64::encode(std::string_view("abcdef")), state_).ok());
  // No open means a write never starts the ring by itself.
  EXPECT_EQ(g_fake.opens, 0);
}

TEST_F(RingTest, SamplesAreClampedAndNaNIsKept) {
  start();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Values above 1 or below −1, including infinities, are clamped to ±1; NaN passes through, and
  // −0.0 keeps its sign.
  ASSERT_TRUE(write({1.5f, -2.0f, nan, 0.25f, -1.0f, 1.0f, inf, -inf, -0.0f}).ok());
  EXPECT_EQ(slots()[0], 1.0f);
  EXPECT_EQ(slots()[1], -1.0f);
  EXPECT_TRUE(std::isnan(slots()[2]));
  EXPECT_EQ(slots()[3], 0.25f);
  EXPECT_EQ(slots()[4], -1.0f);
  EXPECT_EQ(slots()[5], 1.0f);
  EXPECT_EQ(slots()[6], 1.0f);
  EXPECT_EQ(slots()[7], -1.0f);
  EXPECT_TRUE(std::signbit(slots()[8]));
  EXPECT_EQ(header().write_index, 9u);
}

TEST_F(RingTest, ABlockWrapsAtAMultipleOfTheCapacity) {
  start();
  // 3·96000 − 920 = 287080, which maps to slot 95080. The 1920 samples fill the last 920 slots and
  // wrap into slots 0 to 999.
  const uint64_t start_pos = 3 * 96000ull - 920;
  set_indices(start_pos, start_pos);
  std::fill_n(slots(), 96000, -0.5f);
  const auto block = ramp(1920, 0.1f);
  ASSERT_TRUE(write(block).ok());
  for (size_t i = 0; i < 920; ++i) ASSERT_EQ(slots()[95080 + i], block[i]) << i;
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(slots()[i], block[920 + i]) << i;
  // The −0.5 fill on both sides shows the wrap wrote exactly 1920 slots and nothing else.
  EXPECT_EQ(slots()[1000], -0.5f);
  EXPECT_EQ(slots()[95079], -0.5f);
  EXPECT_EQ(header().write_index, start_pos + 1920);
}

TEST(WriteStartPosition, FollowsTheResynchronisationRule) {
  struct Case {
    uint64_t r, w, start;
  };
  // The write keeps its position while w lies from r to r + 4800; otherwise it restarts at r +
  // 1440. For example, with r = 1000, w = 5801 is one past that lead, so the start becomes 2440,
  // and a w behind r gives the same 2440.
  for (Case c : {Case{0, 0, 0}, Case{1000, 1000, 1000}, Case{1000, 5800, 5800}, Case{1000, 5801, 2440},
                 Case{1000, 999, 2440}, Case{1000, 0, 2440}, Case{96000 - 10, 96000 + 4790, 96000 + 4790}}) {
    EXPECT_EQ(write_start_position(c.r, c.w), c.start) << "r=" << c.r << " w=" << c.w;
  }
}

TEST_F(RingTest, WritesContinueOrRestartAheadOfTheReader) {
  start();
  struct Case {
    uint64_t r, w, start;
  };
  // The third case has the writer behind the reader, so it restarts at 7000 + 1440 = 8440.
  for (Case c : {Case{1000, 5800, 5800}, Case{1000, 5801, 2440}, Case{7000, 6000, 8440}}) {
    set_indices(c.r, c.w);
    std::fill_n(slots(), 96000, 0.0f);
    ASSERT_TRUE(write(std::vector<float>(1920, 0.5f)).ok());
    EXPECT_EQ(header().write_index, c.start + 1920) << "r=" << c.r << " w=" << c.w;
    EXPECT_EQ(header().read_index, c.r);
    EXPECT_EQ(slots()[c.start], 0.5f);
    // Slots between the old write index and a restart position keep their contents; only the new
    // block is stored.
    EXPECT_EQ(slots()[c.start - 1], 0.0f) << "slots before the start keep their contents";
  }
}

TEST_F(RingTest, ASecondStartOnlyResetsTheWriteIndex) {
  start();
  ASSERT_TRUE(write(ramp(1920, 0.1f)).ok());
  header().read_index = 700;  // the plug-in consumed part of it
  void* const address = state_.ring->address;
  const int descriptor = state_.ring->descriptor;
  start();
  // A second start opens nothing and maps nothing new. It reuses the held mapping and only moves
  // the write index back to the reader.
  EXPECT_EQ(g_fake.opens, 1);
  EXPECT_EQ(g_fake.mmaps, 1);
  EXPECT_EQ(state_.ring->address, address);
  EXPECT_EQ(state_.ring->descriptor, descriptor);
  EXPECT_EQ(header().write_index, 700u);
  EXPECT_EQ(header().read_index, 700u);
  // The samples already written survive the second start.
  EXPECT_EQ(slots()[1919], ramp(1920, 0.1f)[1919]);
}

TEST_F(RingTest, StopDropsTheUnreadRestAndReleasesTheMapping) {
  // A stop with no ring held must be a harmless no-op.
  virtual_mic_stop(state_);  // nothing held: fine
  start();
  ASSERT_TRUE(write(ramp(1920, 0.1f)).ok());
  header().read_index = 500;
  virtual_mic_stop(state_);
  EXPECT_FALSE(state_.ring.has_value());
  EXPECT_FALSE(state_.active.load());
  // Exactly one unmap and one close: the stop released everything the start took.
  EXPECT_EQ(g_fake.munmaps, 1);
  EXPECT_EQ(g_fake.closes, 1);

  // The object carries the reset over to the next start.
  EXPECT_TRUE(write(ramp(1920, 0.2f)).ok());
  EXPECT_EQ(g_fake.opens, 1);
  start();
  // The next start sets write_index to the read index 500 the stop left in the object, dropping
  // the unread rest of the block.
  EXPECT_EQ(header().write_index, 500u);
  EXPECT_EQ(header().read_index, 500u);
  EXPECT_EQ(slots()[0], ramp(1920, 0.1f)[0]) << "the write after the stop stored nothing";
}

TEST_F(RingTest, ReleasingTheStateReleasesAHeldRing) {
  {
    VirtualMicState state({}, RingServices{name_, &kCountingOps});
    ASSERT_TRUE(virtual_mic_start(state).ok());
  }
  // The destructor alone releases a ring that was never stopped.
  EXPECT_EQ(g_fake.munmaps, 1);
  EXPECT_EQ(g_fake.closes, 1);
}

TEST_F(RingTest, ConsumerPositionReadsTheObjectAlone) {
  // The consumer position works without a start and is -1 when no object exists.
  EXPECT_EQ(virtual_mic_consumer_pos({.name = name_}), -1) << "no object";
  start();
  header().read_index = 123456;
  virtual_mic_stop(state_);
  // The read index is kept in the object after a stop, and the query reports it.
  EXPECT_EQ(virtual_mic_consumer_pos({.name = name_}), 123456) << "the last read index after a stop";
  EXPECT_EQ(object_size(name_), 384040) << "nothing removes the object";
}

TEST_F(RingTest, ConsumerPositionIsMinusOneForAForeignOrShortObject) {
  VirtualMicRingHeader foreign{};
  foreign.magic = 0x12345678;
  foreign.read_index = 77;
  // The size is correct but the magic is wrong, so the object is not treated as a ring and the
  // stored read index 77 is ignored.
  make_object(name_, 384040, &foreign);
  EXPECT_EQ(virtual_mic_consumer_pos({.name = name_}), -1);
  ::shm_unlink(name_.c_str());
  // The size a start leaves behind when growing the object failed.
  make_object(name_, 0);
  // A zero-length object has no header to read and gives -1 instead of faulting.
  EXPECT_EQ(virtual_mic_consumer_pos({.name = name_}), -1);
}

TEST_F(RingTest, ALargerObjectIsNotResizedAndASmallerOneIsGrown) {
  make_object(name_, 500000);
  start();
  // An object at least as large as needed is mapped as it is, with no truncate.
  EXPECT_EQ(g_fake.truncates, 0);
  EXPECT_EQ(object_size(name_), 500000);
  virtual_mic_stop(state_);
  ::shm_unlink(name_.c_str());

  make_object(name_, 1000);
  start();
  EXPECT_EQ(g_fake.truncates, 1);
  // A too-small object is grown to 384040 bytes and gets a fresh header.
  EXPECT_EQ(object_size(name_), 384040);
  EXPECT_EQ(header().magic, kRingMagic);
}

TEST_F(RingTest, AForeignVersionIsLeftUntouched) {
  VirtualMicRingHeader old{};
  old.magic = kRingMagic;
  old.version = 2;
  old.sample_rate = 44100;
  old.capacity = 96000;
  old.read_index = 40;
  old.write_index = 90;
  make_object(name_, 384040, &old);
  start();
  EXPECT_EQ(header().version, 2u);
  EXPECT_EQ(header().sample_rate, 44100u);
  EXPECT_EQ(header().read_index, 40u);
  // A header with the right magic but another version is kept as found; the start moves only the
  // write index, to 40.
  EXPECT_EQ(header().write_index, 40u) << "only the write index moves to the reader";
}

TEST_F(RingTest, ACapacityOutsideTheObjectIsRefused) {
  // 0, one past the 96000 slots, and the largest value are all refused, because a wrap would read
  // or write outside the mapping.
  for (uint32_t capacity : {0u, 96001u, 0xFFFFFFFFu}) {
    VirtualMicRingHeader h{};
    h.magic = kRingMagic;
    h.version = 1;
    h.capacity = capacity;
    ::shm_unlink(name_.c_str());
    make_object(name_, 384040, &h);
    start();
    auto r = write(std::vector<float>(1920, 0.5f));
    ASSERT_FALSE(r.ok());
    // The refusal comes at write time, not at start, and nothing is stored.
    EXPECT_EQ(r.error(), "ring capacity " + std::to_string(capacity) + " is outside 1 to 96000");
    EXPECT_EQ(header().write_index, 0u);
    EXPECT_EQ(slots()[0], 0.0f);
    virtual_mic_stop(state_);
  }
}

TEST_F(RingTest, ASmallCapacityWrapsInsideIt) {
  VirtualMicRingHeader h{};
  h.magic = kRingMagic;
  h.version = 1;
  // A capacity of 7 wraps every 7 samples even though the object has room for 96000.
  h.capacity = 7;
  make_object(name_, 384040, &h);
  start();
  ASSERT_TRUE(write(ramp(20, 0.1f)).ok());
  // After 20 samples, slot k holds the last sample whose index mod 7 is k: samples 14 to 19 in
  // slots 0 to 5, and sample 13 in slot 6.
  for (size_t k = 0; k < 7; ++k) EXPECT_EQ(slots()[k], ramp(20, 0.1f)[14 + k < 20 ? 14 + k : k + 7]) << k;
  EXPECT_EQ(slots()[7], 0.0f) << "nothing beyond the capacity";
  EXPECT_EQ(header().write_index, 20u);
}

// Not a shared-memory object at the name: neither the consumer position nor a start may block on it,
// and both refuse it as they refuse a missing one.
TEST_F(SystemCallsRingTest, SomethingElseAtTheNameIsRefusedWithoutBlocking) {
  struct Case {
    const char* what;
    std::function<int(const std::string& path)> make;
    const char* start_error;
  };
  // A real ring object sits under this name in /dev/shm, so the symlink case points at something
  // that would otherwise open.
  const std::string target = "/dev/shm/tovali_vmic_test_target_" + std::to_string(::getpid());
  for (const Case& c :
       {Case{"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666); }, "shm_open failed: errno 22"},
        Case{"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0777); }, "shm_open failed: errno 22"},
        Case{"a link to a ring", [&](const std::string& p) { return ::symlink(target.c_str(), p.c_str()); },
             "shm_open failed: errno 40"}}) {
    SCOPED_TRACE(c.what);
    // substr(8) drops the "/dev/shm" prefix, leaving the object name that shm_open takes.
    make_object(target.substr(8), 384040);
    const std::string path = "/dev/shm" + name_;
    ASSERT_EQ(c.make(path), 0) << std::strerror(errno);
    // Run aside, so that a call that does block fails the test instead of hanging it; opening the FIFO
    // for writing then lets it go.
    auto answer = std::async(std::launch::async, [&] {
      const int64_t pos = virtual_mic_consumer_pos({.name = name_});
      auto started = virtual_mic_start(state_);
      return std::make_pair(pos, started.ok() ? std::string("ok") : started.error());
    });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked";
      // Two opens for writing free both calls in the task, in case each of them is stuck opening
      // the FIFO for reading.
      for (int i = 0; i < 2; ++i) ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    }
    auto [pos, started] = answer.get();
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(started, c.start_error);
    // A refused start leaves no ring held and the flag inactive.
    EXPECT_FALSE(state_.ring.has_value());
    EXPECT_FALSE(state_.active.load());
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    ::unlink(target.c_str());
  }
}

// Any user may shrink the object (it is open to all): a write then answers the size instead of dying
// of SIGBUS, a stop releases it, and the next start grows it back.
TEST_F(RingTest, AnObjectShrunkByAnotherProcessIsNeverTouched) {
  // 0 and 40 remove all or part of the header; 4096 and 384039 keep the header but cut off slots
  // near 90000 and the very last byte.
  for (off_t size : {off_t{0}, off_t{40}, off_t{4096}, off_t{384039}}) {
    SCOPED_TRACE("shrunk to " + std::to_string(size) + " bytes");
    start();
    // Indices of 90000 put the next writes in the last pages, which any of these sizes removes.
    set_indices(90000, 90000);  // the next slots lie in the object's last pages
    ASSERT_TRUE(write(ramp(1920, 0.1f)).ok());
    const int fd = ::shm_open(name_.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    auto r = write(ramp(1920, 0.2f));
    ASSERT_FALSE(r.ok());
    // The write checks the object's current size first and refuses instead of touching pages that
    // are no longer backed.
    EXPECT_EQ(r.error(), "ring object shrunk to " + std::to_string(size) + " bytes (want 384040)");
    // Below 40 bytes the header itself is gone, so its write index cannot be read back.
    if (size >= 40) {
      EXPECT_EQ(header().write_index, 90000u + 1920u) << "nothing written";
    }
    ASSERT_EQ(::ftruncate(fd, 384040), 0);
    // Slot 92000 lies inside the range the failed write would have filled from 91920, so 0 there
    // proves it stored nothing.
    EXPECT_EQ(slots()[92000], 0.0f) << "the lost pages come back empty, not written by the failed write";
    ASSERT_EQ(::ftruncate(fd, size), 0);

    // Unlike the plain second start, a start on a shrunk object maps it afresh and grows it back.
    start();  // a start while running opens the shrunk object anew, which grows it back
    EXPECT_EQ(object_size(name_), 384040);
    EXPECT_EQ(header().magic, kRingMagic);
    ASSERT_TRUE(write(ramp(1920, 0.3f)).ok());
    ASSERT_EQ(::ftruncate(fd, size), 0);
    virtual_mic_stop(state_);  // releases without touching the mapping
    EXPECT_FALSE(state_.ring.has_value());
    start();
    EXPECT_EQ(object_size(name_), 384040);
    ASSERT_TRUE(write(ramp(1920, 0.4f)).ok());
    virtual_mic_stop(state_);
    ::close(fd);
    ::shm_unlink(name_.c_str());
  }
}

// One start-failure case: which counter's errno to set, the error text expected, and how many
// closes should follow.
struct StartFailure {
  const char* what;
  // Member pointer into FakeShm, so one test body can arm any of the fake's failure fields.
  int FakeShm::*field;
  int errno_value;
  const char* text;
  int closes;
};

// Lets gtest print a failing case by its name instead of by its bytes.
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.what; }

class StartFailureTest : public RingTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, ReportsTheCallClosesTheDescriptorAndStaysIdle) {
  const StartFailure& c = GetParam();
  g_fake.*c.field = c.errno_value;
  auto r = virtual_mic_start(state_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), c.text);
  EXPECT_EQ(g_fake.closes, c.closes);
  EXPECT_FALSE(state_.ring.has_value());
  EXPECT_FALSE(state_.active.load());
}

// shm_open failing leaves nothing to close; a failure after it must close the descriptor exactly
// once.
INSTANTIATE_TEST_SUITE_P(
    Calls, StartFailureTest,
    ::testing::Values(StartFailure{"shm_open", &FakeShm::open_errno, EACCES, "shm_open failed: errno 13", 0},
                      StartFailure{"ftruncate", &FakeShm::truncate_errno, ENOSPC,
                                   "ftruncate failed (errno 28, current_size=0, want=384040)", 1},
                      StartFailure{"mmap", &FakeShm::mmap_errno, ENOMEM, "mmap failed: errno 12", 1}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(RingTest, AFailedFstatStillTriesTheTruncate) {
  // With fstat failing, the current size is taken as 0, so the truncate is still tried and the
  // start succeeds.
  g_fake.fstat_errno = EIO;
  start();
  EXPECT_EQ(g_fake.truncates, 1);
  virtual_mic_stop(state_);
  g_fake.truncate_errno = EFBIG;
  auto r = virtual_mic_start(state_);
  ASSERT_FALSE(r.ok());
  // The reported current_size of 0 comes from that failed fstat, not from the object.
  EXPECT_EQ(r.error(), "ftruncate failed (errno 27, current_size=0, want=384040)");
}

TEST_F(RingTest, ATruncateFailureReportsTheCurrentSize) {
  make_object(name_, 1000);
  g_fake.truncate_errno = EPERM;
  auto r = virtual_mic_start(state_);
  ASSERT_FALSE(r.ok());
  // current_size shows the object's real size of 1000, read by fstat before the failed truncate.
  EXPECT_EQ(r.error(), "ftruncate failed (errno 1, current_size=1000, want=384040)");
}

TEST_F(RingTest, AFailedStartKeepsTheActiveFlag) {
  start();
  virtual_mic_stop(state_);
  // A failed start must not clear a flag it did not set.
  state_.active.store(true);  // as left by a start whose ring a stop has not yet seen
  g_fake.open_errno = EMFILE;
  EXPECT_FALSE(virtual_mic_start(state_).ok());
  EXPECT_TRUE(state_.active.load());
}

// Writers, a stopper and an in-process reader that follows the consumer's ordering, all at once.
TEST_F(RingTest, CommandsRaceSafelyWithEachOtherAndTheReader) {
  start();
  std::atomic<bool> done{false};
  VirtualMicRingHeader* h = &header();
  std::thread reader([&] {
    const float* s = ring_slots(h);
    float sink = 0;
    while (!done.load()) {
      // Same ordering as the consumer: acquire on write_index before reading slots, release on
      // read_index after, with at most 64 samples per pass.
      uint64_t w = load_acquire(h->write_index);
      uint64_t r = h->read_index;
      uint64_t n = w > r ? std::min<uint64_t>(w - r, 64) : 0;
      for (uint64_t i = 0; i < n; ++i) sink += s[(r + i) % 96000];
      store_release(h->read_index, r + n);
    }
    EXPECT_FALSE(std::isnan(sink));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t)
    writers.emplace_back([&] {
      const std::string block = b64_of(std::vector<float>(256, 0.25f));
      for (int i = 0; i < 300; ++i) (void)virtual_mic_write(block, state_);
    });
  // Keeps the mapping the reader uses: stop/start only move the write index and the active flag here.
  for (int i = 0; i < 50; ++i) (void)virtual_mic_start(state_);
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  // The writer's lead over the reader never exceeds the 4800-sample limit plus one 256-sample
  // block.
  EXPECT_LE(header().write_index - std::min(header().write_index, header().read_index), 4800u + 256u);
}

}  // namespace
}  // namespace tovali::virtual_mic
