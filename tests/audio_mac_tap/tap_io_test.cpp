// The tap's I/O procedure on hand-made buffer lists: which cycles become a chunk and its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "src/audio_mac_tap/tap_io.h"
#include "tests/support/system_audio_fixture.h"

namespace tovali {
namespace {

using audio_mac_tap::tap_io_proc;
using audio_mac_tap::TapIoContext;
using sysaudio_testing::SysAudioTest;

// A buffer list of up to three buffers over storage of their own; byte sizes may be anything.
struct Buffers {
  // The list lives in one byte vector sized for the header plus one AudioBuffer per size; each
  // buffer points into its own storage, offset by misalign bytes.
  explicit Buffers(std::vector<uint32_t> sizes, size_t misalign = 0) {
    storage.resize(sizes.size());
    list_storage.assign(sizeof(AudioBufferList) + sizes.size() * sizeof(AudioBuffer), 0);
    list = reinterpret_cast<AudioBufferList*>(list_storage.data());
    list->mNumberBuffers = UInt32(sizes.size());
    AudioBuffer* b = list->mBuffers;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Room for misalign bytes before the data and four spare bytes after it.
      storage[i].assign(sizes[i] + misalign + 4, 0);
      // Byte k of buffer i holds (i * 50 + k) so every byte is traceable.
      for (size_t k = 0; k < sizes[i]; ++k) storage[i][misalign + k] = uint8_t(i * 50 + k);
      // Every buffer claims one channel, whatever its size.
      b[i].mNumberChannels = 1;
      b[i].mDataByteSize = sizes[i];
      b[i].mData = storage[i].data() + misalign;
    }
  }
  // Reads the pointer as the list holds it, so it reflects any null set on mData.
  const uint8_t* bytes(size_t i) const { return static_cast<const uint8_t*>(list->mBuffers[0 + i].mData); }
  std::vector<std::vector<uint8_t>> storage;
  std::vector<uint8_t> list_storage;
  AudioBufferList* list;
};

// Defaults to 2 channels, non-interleaved, sharing the fixture's running flag, which is set true
// so cycles emit.
class TapIoTest : public SysAudioTest {
 protected:
  void SetUp() override {
    SysAudioTest::SetUp();
    ctx_.app = app_.get();
    ctx_.source = "loopback";
    ctx_.running = state_->running;
    ctx_.channels = 2;
    ctx_.non_interleaved = true;
    state_->running->store(true);
  }
  OSStatus cycle(const Buffers& b, void* client) {
    // Calls the I/O procedure as the device would, with device ID 201; only the input list and
    // client data are given, the rest null.
    return tap_io_proc(201, nullptr, b.list, nullptr, nullptr, nullptr, client);
  }
  OSStatus cycle(const Buffers& b) { return cycle(b, &ctx_); }
  // Chunks are delivered on the emitting thread; give them a moment only when one is expected.
  std::vector<sysaudio_testing::Chunk> emitted(size_t expected) {
    // With nothing expected there is nothing to wait for, so chunks are read at once.
    if (expected) {
      EXPECT_TRUE(wait_chunks(expected));
    }
    return chunks();
  }
  TapIoContext ctx_;
};

// Two 2048-byte buffers are 512 floats each; the chunk interleaves them into 512 frames of 8
// bytes, left first.
TEST_F(TapIoTest, TwoBuffersAreInterleavedLeftThenRight) {
  Buffers b({2048, 2048});
  EXPECT_EQ(cycle(b), 0);
  auto c = emitted(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].sample_rate, 48000u);
  EXPECT_EQ(c[0].channels, 2);
  EXPECT_EQ(c[0].source, "loopback");
  ASSERT_EQ(c[0].bytes.size(), 4096u);
  for (size_t f = 0; f < 512; ++f) {
    ASSERT_EQ(std::memcmp(&c[0].bytes[8 * f], b.bytes(0) + 4 * f, 4), 0) << "left " << f;
    ASSERT_EQ(std::memcmp(&c[0].bytes[8 * f + 4], b.bytes(1) + 4 * f, 4), 0) << "right " << f;
  }
}

// Left has 512 samples, right 256: the frame count follows left, and right is zero for frames 256
// to 511.
TEST_F(TapIoTest, AShortRightBufferIsPaddedWithZero) {
  Buffers b({2048, 1024});
  cycle(b);
  auto c = emitted(1);
  ASSERT_EQ(c.size(), 1u);
  auto s = c[0].samples();
  ASSERT_EQ(s.size(), 1024u);
  for (size_t f = 0; f < 256; ++f) ASSERT_EQ(std::memcmp(&s[2 * f + 1], b.bytes(1) + 4 * f, 4), 0);
  for (size_t f = 256; f < 512; ++f) ASSERT_EQ(s[2 * f + 1], 0.0f) << f;
}

// 16 left bytes give 4 frames; 14 right bytes hold 3 whole samples plus 2 bytes, so frame 3's
// right sample, s[7], is zero.
TEST_F(TapIoTest, ARightBufferWithAPartialLastSampleGivesZeroThere) {
  Buffers b({16, 14});
  cycle(b);
  auto s = emitted(1).at(0).samples();
  ASSERT_EQ(s.size(), 8u);
  // s[5] is frame 2's right sample, taken from right bytes 8 to 11.
  EXPECT_EQ(std::memcmp(&s[5], b.bytes(1) + 8, 4), 0);
  EXPECT_EQ(s[7], 0.0f);
}

// Left's 8 bytes give 2 frames; right's last 8 bytes and the third buffer are dropped, leaving 16
// bytes.
TEST_F(TapIoTest, ExtraBuffersAndExtraRightSamplesAreIgnored) {
  Buffers b({8, 16, 8});
  cycle(b);
  auto c = emitted(1);
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(c[0].bytes.size(), 16u);
  EXPECT_EQ(std::memcmp(&c[0].bytes[4], b.bytes(1), 4), 0);
  EXPECT_EQ(std::memcmp(&c[0].bytes[12], b.bytes(1) + 4, 4), 0);
}

// A single buffer is taken as already interleaved and copied byte for byte, also from an address
// not aligned to 4.
TEST_F(TapIoTest, OneBufferGoesOutUnchanged) {
  for (size_t misalign : {0u, 1u}) {
    SCOPED_TRACE(misalign ? "unaligned data" : "aligned data");
    clear_chunks();
    Buffers b({4096}, misalign);
    cycle(b);
    auto c = emitted(1);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].channels, 2);
    ASSERT_EQ(c[0].bytes.size(), 4096u);
    EXPECT_EQ(std::memcmp(c[0].bytes.data(), b.bytes(0), 4096), 0);
  }
}

// In interleaved format only buffer zero is copied; the second is ignored.
TEST_F(TapIoTest, AnInterleavedFormatTakesBufferZeroAlone) {
  ctx_.non_interleaved = false;
  Buffers b({64, 64});
  cycle(b);
  auto c = emitted(1);
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(c[0].bytes.size(), 64u);
  EXPECT_EQ(std::memcmp(c[0].bytes.data(), b.bytes(0), 64), 0);
}

TEST_F(TapIoTest, TheContextsChannelCountLabelsTheChunk) {
  ctx_.channels = 1;
  Buffers b({64});
  cycle(b);
  EXPECT_EQ(emitted(1).at(0).channels, 1);
}

// Each malformed list returns 0 and emits nothing: empty or oversize buffers, sizes not a multiple
// of 4, or a null data pointer in a used buffer.
TEST_F(TapIoTest, BuffersThatFailTheChecksSkipTheCycle) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;
    bool non_interleaved;
    int null_buffer = -1;
  };
  const std::vector<Case> cases = {
      {"one empty buffer", {0}, true},
      {"one oversize buffer", {0x400004}, true},
      {"one buffer of 4097 bytes", {4097}, true},
      {"interleaved, odd size", {4097, 4096}, false},
      {"empty left", {0, 2048}, true},
      {"oversize left", {0x400004, 16}, true},
      {"left not a multiple of 4", {4097, 4096}, true},
      {"oversize right", {16, 0x400004}, true},
      {"null left", {16, 16}, true, 0},
      {"null right", {16, 16}, true, 1},
      {"null single", {16}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.non_interleaved = c.non_interleaved;
    Buffers b(c.sizes);
    // Nulled after filling, so the size stays valid and only the pointer check fails.
    if (c.null_buffer >= 0) b.list->mBuffers[0 + c.null_buffer].mData = nullptr;
    EXPECT_EQ(cycle(b), 0);
  }
  // A good cycle afterwards: everything before it was skipped, not queued.
  ctx_.non_interleaved = true;
  Buffers good({16, 16});
  cycle(good);
  auto c = emitted(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].bytes.size(), 32u);
}

// 0x400000 bytes is accepted, while 0x400004 in the cases above is refused.
TEST_F(TapIoTest, TheBiggestAllowedBufferPasses) {
  Buffers b({0x400000});
  ctx_.non_interleaved = false;
  cycle(b);
  EXPECT_EQ(emitted(1).at(0).bytes.size(), 0x400000u);
}

// Null client data, a list with no buffers, or a cleared running flag each skip the cycle; setting
// the flag again lets the same buffers emit.
TEST_F(TapIoTest, NothingWithoutClientDataRunningOrBuffers) {
  Buffers b({16, 16});
  EXPECT_EQ(cycle(b, nullptr), 0);
  Buffers none({});
  EXPECT_EQ(cycle(none), 0);
  state_->running->store(false);
  EXPECT_EQ(cycle(b), 0);
  state_->running->store(true);
  cycle(b);
  EXPECT_EQ(emitted(1).size(), 1u);
}

}  // namespace
}  // namespace tovali
