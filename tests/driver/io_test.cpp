// Client counting, the clock and the input operation, through the function table, on the real ring object.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/base64.h"
#include "plugin_fixture.h"
#include "private_shm.h"
#include "src/virtual_mic/virtual_mic.h"
#include "tovali_system.h"

namespace tovali::testing {
namespace {

constexpr uint32_t kRead = kAudioServerPlugInIOOperationReadInput;

// Never 0.0, so a sample cannot be taken for silence.
float sample_value(size_t index) { return 0.25f + float(index % 100000) * 2e-6f; }

// Device 3 and client 1 are the defaults for every helper. Each test starts with no ring object
// unless it creates one.
class IOTest : public PlugInTest {
 protected:
  void SetUp() override {
    // This must come before the base SetUp. If it skips, driver_ stays null and TearDown can tell.
    TOVALI_REQUIRE_PRIVATE_SHM();
    PlugInTest::SetUp();
    ::shm_unlink(virtual_mic::kRingName);
  }
  void TearDown() override {
    if (driver_ == nullptr) return;  // skipped
    while (running()) t_->StopIO(driver_, 3, 1);
    t_->StopIO(driver_, 3, 1);  // detaches whatever is attached
    ::shm_unlink(virtual_mic::kRingName);
  }
  // The device's fourcc("goin") property reads 1 while at least one client is started.
  bool running() { return get_u32(3, fourcc("goin")) == 1; }
  void start() { ASSERT_EQ(t_->StartIO(driver_, 3, 1), 0); }
  void stop() { ASSERT_EQ(t_->StopIO(driver_, 3, 1), 0); }
  // The buffer is pre-filled with 7.0, so any sample the plug-in does not write stays visible. It
  // has max(buffer, frames) slots, which leaves room to check the slots past `frames`.
  std::vector<float> cycle(UInt32 frames, UInt32 begin_frames = 0, size_t buffer = 0) {
    std::vector<float> out(std::max<size_t>(buffer, frames), 7.0f);
    EXPECT_EQ(read_cycle(out.data(), frames, begin_frames), 0);
    return out;
  }
  // Checks [from, min(to, size)). The `to` default of SIZE_MAX means the end of the vector.
  static bool all_zero(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
    for (size_t i = from; i < std::min(to, v.size()); ++i)
      if (v[i] != 0.0f) return false;
    return true;
  }
};

// Starts and stops are counted. A stop at a count of 0 is ignored rather than taking the count
// below zero.
TEST_F(IOTest, RunningFollowsTheClientCount) {
  EXPECT_FALSE(running());
  start();
  EXPECT_TRUE(running());
  start();
  stop();
  EXPECT_TRUE(running()) << "one client is still started";
  stop();
  EXPECT_FALSE(running());
  stop();  // without a matching start
  EXPECT_FALSE(running());
  start();
  EXPECT_TRUE(running()) << "the count did not go below zero";
  stop();
  EXPECT_FALSE(running());
}

TEST_F(IOTest, ControlCallsCheckTheDevice) {
  Float64 sample = 0;
  UInt64 host = 0, seed = 0;
  // Object 4 is the stream. Every control call refuses a non-device object with "!obj".
  EXPECT_EQ(t_->StartIO(driver_, 4, 1), fourcc("!obj"));
  EXPECT_EQ(t_->StopIO(driver_, 4, 1), fourcc("!obj"));
  EXPECT_EQ(t_->GetZeroTimeStamp(driver_, 4, 1, &sample, &host, &seed), fourcc("!obj"));
  // The object is checked before the output pointers, so a bad object with a null pointer still
  // gives "!obj". A valid device with any null output gives "nope".
  EXPECT_EQ(t_->GetZeroTimeStamp(driver_, 4, 1, nullptr, &host, &seed), fourcc("!obj")) << "device first";
  EXPECT_EQ(t_->GetZeroTimeStamp(driver_, 3, 1, nullptr, &host, &seed), fourcc("nope"));
  EXPECT_EQ(t_->GetZeroTimeStamp(driver_, 3, 1, &sample, nullptr, &seed), fourcc("nope"));
  EXPECT_EQ(t_->GetZeroTimeStamp(driver_, 3, 1, &sample, &host, nullptr), fourcc("nope"));
  EXPECT_FALSE(running());
}

TEST_F(IOTest, WillDoOnlyTheInputOperations) {
  struct Case {
    uint32_t operation;
    bool will_do;
  };
  for (Case c :
       {Case{kRead, true}, Case{kAudioServerPlugInIOOperationConvertInput, true},
        Case{kAudioServerPlugInIOOperationMixOutput, false}, Case{kAudioServerPlugInIOOperationWriteMix, false},
        Case{kAudioServerPlugInIOOperationCycle, false}, Case{0, false}}) {
    // will_do starts as the opposite of the expected answer, so the call must write it. Object 99
    // is accepted here, since WillDoIOOperation answers by operation alone. in_place is reported
    // true for every operation.
    Boolean will_do = !c.will_do, in_place = false;
    EXPECT_EQ(t_->WillDoIOOperation(driver_, 99, 1, c.operation, &will_do, &in_place), 0);
    EXPECT_EQ(bool(will_do), c.will_do) << c.operation;
    EXPECT_TRUE(in_place);
  }
  Boolean flag;
  EXPECT_EQ(t_->WillDoIOOperation(driver_, 3, 1, kRead, nullptr, &flag), fourcc("nope"));
  EXPECT_EQ(t_->WillDoIOOperation(driver_, 3, 1, kRead, &flag, nullptr), fourcc("nope"));
}

// With 1000 samples published, the first cycle takes 0..511. The second takes 512..999 and fills
// slots 488..511 with zeros. The third finds nothing unread and returns silence at once, leaving
// the read index at 1000.
TEST_F(IOTest, AThousandUnreadSamplesAreReadAs512ThenAs488AndSilence) {
  RawRing ring;
  start();
  ring.produce(0, 1000);
  auto first = cycle(512);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(first[i], RawRing::value_of(i)) << i;
  EXPECT_EQ(ring.header()->read_index, 512u);
  auto second = cycle(512);
  for (size_t i = 0; i < 488; ++i) ASSERT_EQ(second[i], RawRing::value_of(512 + i)) << i;
  EXPECT_TRUE(all_zero(second, 488, 512));
  EXPECT_EQ(ring.header()->read_index, 1000u);
  EXPECT_TRUE(all_zero(cycle(512))) << "an underrun is silence, never a wait";
  EXPECT_EQ(ring.header()->read_index, 1000u);
}

// A write index below the read index (2000 < 2500) counts as nothing unread. The read index is
// left alone, not moved back.
TEST_F(IOTest, AWriteIndexBelowTheReadIndexMeansNothingUnread) {
  RawRing ring;
  ring.produce(0, 3000);
  ring.header()->read_index = 2500;
  ring.header()->write_index = 2000;
  start();
  EXPECT_TRUE(all_zero(cycle(512)));
  EXPECT_EQ(ring.header()->read_index, 2500u);
}

// A DoIOOperation with 0 frames uses the frame count from the last non-zero begin call, which
// defaults to 512. A begin with 256 reads 256 frames, and the read index goes 512 → 768. A later
// begin with 0 keeps 256, and the index goes 768 → 1024.
TEST_F(IOTest, AFrameSizeOfZeroUsesTheLastAnnouncedOne) {
  RawRing ring;
  ring.produce(0, 5000);
  start();
  auto before = cycle(0, 0, 1024);
  EXPECT_EQ(ring.header()->read_index, 512u) << "512 frames before any begin call";
  EXPECT_EQ(before[512], 7.0f) << "nothing past the frames is touched";
  auto after = cycle(0, 256, 1024);
  EXPECT_EQ(ring.header()->read_index, 768u);
  EXPECT_EQ(after[255], RawRing::value_of(767));
  EXPECT_EQ(after[256], 7.0f);
  cycle(0, 0, 1024);
  EXPECT_EQ(ring.header()->read_index, 1024u) << "a begin call with 0 changes nothing";
}

TEST_F(IOTest, AReadWrapsAtAMultipleOfTheCapacity) {
  RawRing ring;
  // With r = 479990 and a capacity of 96000, r mod 96000 = 95990. Out[9] comes from slot 95999,
  // out[10] wraps to slot 0, and out[511] comes from slot 511 − 10 = 501.
  const uint64_t r = 5 * 96000ull - 10;
  ring.header()->read_index = r;
  ring.produce(r, 600);
  start();
  auto out = cycle(512);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(out[i], RawRing::value_of(r + i)) << i;
  EXPECT_EQ(out[9], ring.slots()[95999]);
  EXPECT_EQ(out[10], ring.slots()[0]);
  EXPECT_EQ(out[511], ring.slots()[501]);
  EXPECT_EQ(ring.header()->read_index, r + 512);
}

TEST_F(IOTest, AReadTakesSlotRPlusIModuloTheHeadersCapacity) {
  struct Case {
    uint32_t capacity;
    uint64_t read_index, unread;
    uint32_t frames;
  };
  // The capacity comes from the header, not the object size. With capacity 7, read index 12, 20
  // unread and 16 frames, all 16 are read and the first is taken from slot 12 mod 7 = 5. With
  // capacity 7, read index 0, 20 unread and 512 frames, 20 samples are followed by 492 zeros.
  // Capacity 1 reads slot 0 every time.
  for (Case c : {Case{96000, 5 * 96000ull - 10, 600, 512}, Case{96000, 0, 1000, 512}, Case{7, 0, 20, 512},
                 Case{7, 12, 20, 16}, Case{1, 3, 5, 8}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", read index " + std::to_string(c.read_index) + ", " +
                 std::to_string(c.unread) + " unread, " + std::to_string(c.frames) + " frames");
    RawRing ring;
    // Each slot holds 1 + k, so every value is non-zero and tells which slot it came from.
    for (uint32_t k = 0; k < virtual_mic::kRingCapacity; ++k) ring.slots()[k] = 1.0f + static_cast<float>(k);
    ring.header()->capacity = c.capacity;
    ring.header()->read_index = c.read_index;
    // Publishes the write index with the same release store the producer uses.
    virtual_mic::store_release(ring.header()->write_index, c.read_index + c.unread);
    start();
    auto out = cycle(c.frames, 0, c.frames + 4);
    const uint64_t n = std::min<uint64_t>(c.unread, c.frames);
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(out[i], 1.0f + static_cast<float>((c.read_index + i) % c.capacity)) << "sample " << i;
    EXPECT_TRUE(all_zero(out, n, c.frames));
    EXPECT_EQ(out[c.frames], 7.0f) << "nothing past the frames is touched";
    EXPECT_EQ(ring.header()->read_index, c.read_index + n);
    stop();
  }
}

TEST_F(IOTest, AForeignOrShortRingIsNeverAttached) {
  struct Case {
    const char* what;
    uint32_t magic, version, capacity;
  };
  // Each case spoils one field: the version, the magic, a capacity of 0, or a capacity above
  // 96000. Each header is refused at attach, and the read index stays at 0.
  for (Case c :
       {Case{"version 2", virtual_mic::kRingMagic, 2, 96000}, Case{"magic", 0x494C5654, 1, 96000},
        Case{"capacity 0", virtual_mic::kRingMagic, 1, 0}, Case{"capacity 96001", virtual_mic::kRingMagic, 1, 96001}}) {
    SCOPED_TRACE(c.what);
    RawRing ring;
    ring.produce(0, 2000);
    ring.header()->magic = c.magic;
    ring.header()->version = c.version;
    ring.header()->capacity = c.capacity;
    start();
    EXPECT_TRUE(all_zero(cycle(512)));
    EXPECT_EQ(ring.header()->read_index, 0u);
    stop();
  }
  // An object of size 0 is too short to attach.
  RawRing empty(0);  // created, not yet grown
  start();
  EXPECT_TRUE(all_zero(cycle(512)));
  stop();
  // Not a shared-memory object at all: refused at once, on every cycle.
  ::shm_unlink(virtual_mic::kRingName);
  // The object's name in the private /dev/shm now holds a FIFO. Opening it must neither block nor
  // attach, on this cycle or the next.
  ASSERT_EQ(::mkfifo((std::string("/dev/shm") + virtual_mic::kRingName).c_str(), 0666), 0);
  start();
  EXPECT_TRUE(all_zero(cycle(512)));
  EXPECT_TRUE(all_zero(cycle(512)));
}

// Any user may shrink the object (it is open to all); the plug-in then plays silence instead of
// faulting, and takes the ring up again once it is whole.
TEST_F(IOTest, ARingShrunkByAnotherProcessIsSilenceAndNeverAFault) {
  constexpr auto kFull = static_cast<off_t>(virtual_mic::kRingObjectSize);
  // Every size is below the full object, so each is refused at attach. Grown back, the header
  // pages are zero and must be rewritten before the next cycle takes the ring.
  for (off_t size : {off_t{0}, off_t{40}, off_t{4096}, kFull - 1}) {
    SCOPED_TRACE("shrunk to " + std::to_string(size) + " bytes");
    RawRing ring;
    ring.header()->read_index = 90000;  // the next slots lie in the object's last pages
    ring.produce(90000, 4000);
    RawRing::resize(size);
    start();
    EXPECT_TRUE(all_zero(cycle(512))) << "refused at the attach";
    // Shrinking and regrowing the object does not unlink it, so `ring`'s mapping still reaches the
    // restored pages.
    RawRing::resize(kFull);  // the lost pages come back as zeros
    ring.write_header();
    ring.header()->read_index = 90000;
    ring.produce(90000, 4000);
    EXPECT_EQ(cycle(512)[0], RawRing::value_of(90000)) << "attached by the next cycle";
    RawRing::resize(size);
    EXPECT_TRUE(all_zero(cycle(512))) << "shrunk while attached";
    EXPECT_TRUE(all_zero(cycle(512)));
    RawRing::resize(kFull);
    ring.write_header();
    // write_header resets both indices to 0, and the plug-in follows the new header rather than
    // its own last position.
    ring.produce(0, 1000);
    auto again = cycle(512);
    EXPECT_EQ(again[0], RawRing::value_of(0)) << "whole again: read from the new header's read index";
    EXPECT_EQ(again[511], RawRing::value_of(511));
    stop();
  }
}

// With no object, the cycle is silence. A version-2 header is refused. Once the version is 1, the
// next cycle attaches, because attaching is retried each cycle, and it reads from index 0.
TEST_F(IOTest, ARingThatAppearsLaterIsPickedUpByTheNextCycle) {
  start();
  EXPECT_TRUE(all_zero(cycle(512))) << "no object yet";
  RawRing ring;
  ring.header()->version = 2;
  ring.produce(0, 1024);
  EXPECT_TRUE(all_zero(cycle(512)));
  ring.header()->version = 1;  // the header becomes valid: retried every cycle
  auto out = cycle(512);
  EXPECT_EQ(out[0], RawRing::value_of(0));
  EXPECT_EQ(out[511], RawRing::value_of(511));
}

TEST_F(IOTest, ACapacityRewrittenWhileAttachedPlaysSilence) {
  RawRing ring;
  ring.produce(0, 2000);
  start();
  cycle(512);
  // The capacity is checked on every cycle, not only at attach. A capacity above the slot count
  // gives silence, and the read index stays at 512.
  ring.header()->capacity = 200000;
  EXPECT_TRUE(all_zero(cycle(512)));
  EXPECT_EQ(ring.header()->read_index, 512u);
}

TEST_F(IOTest, OtherOperationsAndStreamsLeaveTheBuffersAlone) {
  RawRing ring;
  ring.produce(0, 2000);
  start();
  std::vector<float> main_buffer(512, 7.0f), secondary(512, 7.0f);
  // Only ReadInput on stream 4 writes. ConvertInput and MixOutput on stream 4, and ReadInput
  // addressed to the device (3) or to an unknown stream (5), all return 0 and touch nothing.
  for (auto [stream, op] : {std::pair<AudioObjectID, uint32_t>{4, kAudioServerPlugInIOOperationConvertInput},
                            {4, kAudioServerPlugInIOOperationMixOutput},
                            {3, kRead},
                            {5, kRead}}) {
    EXPECT_EQ(t_->DoIOOperation(driver_, 3, stream, 1, op, 512, nullptr, main_buffer.data(), secondary.data()), 0);
  }
  // A null main buffer is also accepted as a no-op, and the ring is not consumed.
  EXPECT_EQ(t_->DoIOOperation(driver_, 3, 4, 1, kRead, 512, nullptr, nullptr, secondary.data()), 0);
  EXPECT_EQ(main_buffer, std::vector<float>(512, 7.0f));
  EXPECT_EQ(secondary, std::vector<float>(512, 7.0f));
  EXPECT_EQ(ring.header()->read_index, 0u);
}

TEST_F(IOTest, TheLastStopDetachesAndTheMappingSurvivesAppRestarts) {
  virtual_mic::VirtualMicState app;
  ASSERT_TRUE(virtual_mic_start(app).ok());
  start();
  const std::vector<float> block(1920, 0.5f);
  // The app takes samples as base64 of raw floats: 1920 floats × 4 bytes.
  const auto text = base64::encode(std::string_view(reinterpret_cast<const char*>(block.data()), block.size() * 4));
  ASSERT_TRUE(virtual_mic_write(text, app).ok());
  EXPECT_EQ(cycle(512)[0], 0.5f);
  virtual_mic_stop(app);
  EXPECT_TRUE(all_zero(cycle(512))) << "a stop drops the unread rest";
  ASSERT_TRUE(virtual_mic_start(app).ok());
  ASSERT_TRUE(virtual_mic_write(text, app).ok());
  EXPECT_EQ(cycle(512)[511], 0.5f);
  // The app's stop and start leave the plug-in's mapping in place. The consumer position keeps
  // counting across the restart instead of starting over.
  EXPECT_EQ(virtual_mic::virtual_mic_consumer_pos(), 1024);
  stop();
  EXPECT_FALSE(running());
  virtual_mic_stop(app);
}

TEST_F(IOTest, TheZeroTimeStampCountsWholeSecondsFromTheFirstStart) {
  // A timebase of numer 125 and denom 3 makes one tick 125/3 ns.
  sys::set_timebase(125, 3);  // 24 MHz ticks, as on Arm
  sys::set_host_time(1'000'000);
  AudioServerPlugInHostInterface host{};
  ASSERT_EQ(t_->Initialize(driver_, &host), 0);
  sys::set_host_time(5'000'000);
  start();
  Float64 sample = -1;
  UInt64 host_time = 0, seed = 0;
  ASSERT_EQ(t_->GetZeroTimeStamp(driver_, 3, 1, &sample, &host_time, &seed), 0);
  EXPECT_EQ(sample, 0.0);
  // The anchor is the host time of the first start (5,000,000), not of Initialize (1,000,000). The
  // sample time starts at 0, with seed 1.
  EXPECT_EQ(host_time, 5'000'000u) << "the anchor is reset by the first start";
  EXPECT_EQ(seed, 1u);

  // 0.999 s is less than one whole period, so the stamp does not move.
  sys::advance_host_time_ns(999'000'000);
  ASSERT_EQ(t_->GetZeroTimeStamp(driver_, 3, 1, &sample, &host_time, &seed), 0);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(host_time, 5'000'000u);

  sys::set_host_time(5'000'000 + sys::ns_to_ticks(1'500'000'000));
  ASSERT_EQ(t_->GetZeroTimeStamp(driver_, 3, 1, &sample, &host_time, &seed), 0);
  // At 1.5 s, one whole period of 48000 frames has passed. The host time moves by 24,000,000
  // ticks, and the seed is unchanged.
  EXPECT_EQ(sample, 48000.0);
  EXPECT_EQ(host_time, 5'000'000u + 24'000'000u) << "one second is 24e6 ticks";
  EXPECT_EQ(seed, 1u);

  start();  // a second client does not move the anchor
  ASSERT_EQ(t_->GetZeroTimeStamp(driver_, 3, 1, &sample, &host_time, &seed), 0);
  EXPECT_EQ(sample, 48000.0);
  stop();
  stop();
  // After both clients stop, the next first start sets a new anchor at 90,000,000 and sample 0.
  sys::set_host_time(90'000'000);
  start();
  ASSERT_EQ(t_->GetZeroTimeStamp(driver_, 3, 1, &sample, &host_time, &seed), 0);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(host_time, 90'000'000u);
  // Restores the simulated clock for later tests.
  sys::reset();
}

// The application's writer and the plug-in's I/O thread in one process, with control calls on the side:
// every sample arrives once, in order.
TEST_F(IOTest, AWriterAndTheIOThreadShareTheRingWithoutRaces) {
  virtual_mic::VirtualMicState app;
  ASSERT_TRUE(virtual_mic_start(app).ok());
  start();
  // 150 blocks × 480 gives 72000 samples.
  constexpr int kBlocks = 150;
  constexpr size_t kBlock = 480;
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    std::vector<float> block(kBlock);
    for (int b = 0; b < kBlocks; ++b) {
      // Stays well inside the writer's window, so no resynchronisation drops samples.
      while (virtual_mic::virtual_mic_consumer_pos() + 2000 < int64_t(b) * int64_t(kBlock)) std::this_thread::yield();
      for (size_t i = 0; i < kBlock; ++i) block[i] = sample_value(b * kBlock + i);
      auto text = base64::encode(std::string_view(reinterpret_cast<const char*>(block.data()), block.size() * 4));
      ASSERT_TRUE(virtual_mic_write(text, app).ok());
    }
    writer_done = true;
  });
  // Client 2 starts and stops while client 1 stays started, so the device must stay running
  // throughout.
  std::thread control([&] {
    while (!writer_done) {
      t_->StartIO(driver_, 3, 2);
      EXPECT_TRUE(running());
      t_->StopIO(driver_, 3, 2);
    }
  });
  size_t received = 0;
  std::vector<float> out(256);
  // Reads 256-frame cycles until every sample has been seen. Each non-zero value must be the next
  // expected one, and underruns may only insert zeros, so a lost, repeated or reordered sample
  // fails.
  while (received < kBlocks * kBlock) {
    ASSERT_EQ(read_cycle(out.data(), 256, 256), 0);
    for (float x : out) {
      if (received < kBlocks * kBlock && x == sample_value(received)) {
        ++received;
      } else {
        ASSERT_TRUE(x == 0.0f) << "only silence between the samples, at " << received;
      }
    }
  }
  writer.join();
  control.join();
  EXPECT_EQ(received, kBlocks * kBlock);
  virtual_mic_stop(app);
}

}  // namespace
}  // namespace tovali::testing
