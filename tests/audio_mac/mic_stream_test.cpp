// The microphone path against the scripted library: device choice, chunking, error texts.
#include <gtest/gtest.h>

#include <numeric>

#include "src/audio_mac/mic_stream.h"
#include "tests/support/capture_fixture.h"

namespace tovali::audio_mac {
namespace {

using testing::CaptureTest;
using testing::FakeDevice;

std::vector<float> ramp(size_t n, float from = 0) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

struct ChunkCase {
  uint32_t rate;
  uint16_t channels;
  size_t samples, bytes, b64;
};

// Each case derives its numbers from 20 ms of audio: 48000 Hz stereo gives 960 frames × 2 = 1920
// float samples, 7680 bytes, and 7680 / 3 × 4 = 10240 base64 characters.
TEST_F(CaptureTest, ChunksAreTwentyMillisecondsOfTheDevicesOwnFormat) {
  const ChunkCase cases[] = {
      {48000, 2, 1920, 7680, 10240},
      {44100, 1, 882, 3528, 4704},
      {22050, 1, 441, 1764, 2352},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels));
    EXPECT_EQ(chunk_length(c.rate, c.channels), c.samples);
    fake_->devices = {FakeDevice::mic("Mic", c.rate, c.channels)};
    fake_->default_index = 0;
    clear_chunks();
    ASSERT_TRUE(start("mic").ok());
    auto stream = fake_->last_stream();
    EXPECT_EQ(stream->config.sample_rate, c.rate);
    EXPECT_EQ(stream->config.channels, c.channels);
    EXPECT_EQ(stream->config.format, SampleFormat::kFloat32);
    EXPECT_TRUE(stream->started);
    // Two chunks' worth plus 5 samples: exactly two chunks come out, and the 5 extra stay pending,
    // so none of them appear here.
    auto input = ramp(c.samples * 2 + 5);
    stream->cycle(input);
    auto got = chunks();
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i].sample_rate, c.rate);
      EXPECT_EQ(got[i].channels, c.channels);
      EXPECT_EQ(got[i].samples.size() * 4, c.bytes);
      EXPECT_EQ(got[i].b64_chars, c.b64);
      // Chunks must be consecutive, unaltered slices of the input, with no resampling or channel
      // change.
      EXPECT_EQ(got[i].samples, std::vector<float>(input.begin() + i * c.samples, input.begin() + (i + 1) * c.samples));
    }
  }
}

// Cycles here do not line up with chunks. 512 + 512 = 1024 samples yields one 960-sample chunk,
// and the 64 left over begin the next chunk.
TEST_F(CaptureTest, CyclesAccumulateUntilAFullChunkAndKeepTheRest) {
  fake_->devices = {FakeDevice::mic("Mic", 48000, 1)};  // chunk of 960
  fake_->default_index = 0;
  ASSERT_TRUE(start("mic").ok());
  auto stream = fake_->last_stream();
  stream->cycle(ramp(512, 0));
  EXPECT_EQ(chunk_count(), 0u);
  stream->cycle(ramp(512, 512));
  ASSERT_EQ(chunk_count(), 1u);
  EXPECT_EQ(chunks()[0].samples, ramp(960, 0));
  // 64 were kept: 896 more complete the next chunk, in order.
  stream->cycle(ramp(895, 1024));
  EXPECT_EQ(chunk_count(), 1u);
  // 64 + 895 = 959 is still one short, so this single sample is what completes the chunk holding
  // values 960..1919.
  stream->cycle(ramp(1, 1919));
  ASSERT_EQ(chunk_count(), 2u);
  EXPECT_EQ(chunks()[1].samples, ramp(960, 960));
}

TEST_F(CaptureTest, NoSourceLabelsChunksWithTheMode) {
  fake_->devices = {FakeDevice::mic("Mic", 48000, 1)};
  fake_->default_index = 0;
  // An absent source falls back to the mode, but an empty string is kept as the label, so nullopt
  // and "" must stay distinct.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "mic"}, {std::string("desk"), "desk"}, {std::string(""), ""}};
  for (const auto& [source, label] : cases) {
    clear_chunks();
    ASSERT_TRUE(start("mic", std::nullopt, source).ok());
    fake_->last_stream()->cycle(ramp(960));
    ASSERT_EQ(chunk_count(), 1u);
    EXPECT_EQ(chunks()[0].source, label);
  }
}

TEST_F(CaptureTest, ModeOtherThanExactLoopbackTakesTheMicrophoneWithItsDevice) {
  fake_->devices = {FakeDevice::mic("Default"), FakeDevice::mic("USB Mic", 44100, 1)};
  fake_->default_index = 0;
  // Only the exact string "loopback" picks the loopback branch. Case changes, trailing spaces and
  // the empty mode all open the named microphone, and that mode string, unchanged, becomes the
  // chunk label.
  for (std::string mode : {"Loopback", "loopback ", "LOOPBACK", ""}) {
    SCOPED_TRACE("mode '" + mode + "'");
    clear_chunks();
    ASSERT_TRUE(start(mode, std::string("USB Mic")).ok());
    EXPECT_EQ(fake_->last_stream()->device, 1u);
    // 882 samples is one 20 ms chunk at 44100 Hz mono.
    fake_->last_stream()->cycle(ramp(882));
    ASSERT_EQ(chunk_count(), 1u);
    EXPECT_EQ(chunks()[0].source, mode);
  }
}

TEST_F(CaptureTest, DeviceNameMatchesExactlyAndTheFirstReadableMatchWins) {
  FakeDevice unreadable;
  unreadable.name = std::nullopt;
  // The unnamed device at index 0 is skipped. The two "Mic" devices differ only in rate, which
  // shows the earlier one (index 1) is chosen.
  fake_->devices = {unreadable, FakeDevice::mic("Mic", 48000, 1), FakeDevice::mic("Mic", 44100, 1)};
  ASSERT_TRUE(start("mic", std::string("Mic")).ok());
  EXPECT_EQ(fake_->last_stream()->device, 1u);
  // Matching is case-sensitive: "mic" does not find "Mic".
  auto r = start("mic", std::string("mic"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Device not found: mic");
}

struct FailCase {
  const char* what;
  std::function<void(testing::FakeAudioInput&)> arrange;
  std::optional<std::string> device;
  std::string error;
};

TEST_F(CaptureTest, FailedStartsAnswerTheirTextLeaveTheSlotEmptyAndRunningTrue) {
  const FailCase cases[] = {
      {"enumeration", [](auto& f) { f.enumerate_error = "host gone"; }, "Mic",
       "Failed to enumerate devices: host gone"},
      {"unknown name", [](auto&) {}, "Mic 2", "Device not found: Mic 2"},
      {"no default", [](auto& f) { f.default_index.reset(); }, std::nullopt, "No default input device"},
      {"config", [](auto& f) { f.devices[0].config_error = "busy"; }, std::nullopt,
       "Failed to get default input config: busy"},
      {"build", [](auto& f) { f.build_error = "format refused"; }, std::nullopt,
       "Failed to build input stream: format refused"},
      {"start", [](auto& f) { f.start_error = "device busy"; }, "Mic", "Failed to start stream: device busy"},
      {"under 50 Hz",
       [](auto& f) {
         // At 49 Hz a 20 ms chunk is under one frame long, so the config is refused before any
         // stream exists.
         f.devices[0].config = InputConfig{1, 49, SampleFormat::kFloat32};
       },
       std::nullopt, "Unsupported input config: 49 Hz with 1 channels holds no 20 ms chunk"},
      {"no channel",
       [](auto& f) {
         f.devices[0].config = InputConfig{0, 48000, SampleFormat::kFloat32};
       },
       std::nullopt, "Unsupported input config: 48000 Hz with 0 channels holds no 20 ms chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake for each case keeps one case's arrangement from leaking into the next.
    fake_ = std::make_shared<testing::FakeAudioInput>();
    fake_->devices = {FakeDevice::mic("Mic")};
    fake_->default_index = 0;
    c.arrange(*fake_);
    auto r = start("mic", c.device);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(slot_empty());
    // A failed start leaves the shared running flag true; only the slot stays empty.
    EXPECT_TRUE(running());
    // Any stream that was built before a later step failed must already be released.
    for (auto& s : fake_->streams()) EXPECT_TRUE(s->released) << "a stream that failed to start is released";
  }
}

TEST_F(CaptureTest, NotRunningDropsCyclesWithoutKeepingThem) {
  // This drives the callback directly, without a stream, to isolate how it handles the running
  // flag.
  auto running = std::make_shared<std::atomic<bool>>(false);
  MicCallbackState st;
  st.app = app_.get();
  st.source = "mic";
  st.running = running;
  // A chunk_len of 4 matches 20 ms of 200 Hz mono, keeping the traced numbers small.
  st.chunk_len = 4;
  st.sample_rate = 200;
  st.channels = 1;
  mic_input_proc(st, ramp(7));
  // While not running, samples are dropped outright rather than buffered for later.
  EXPECT_TRUE(st.pending.empty());
  EXPECT_EQ(chunk_count(), 0u);
  running->store(true);
  mic_input_proc(st, ramp(7));
  EXPECT_EQ(chunk_count(), 1u);
  // With 7 samples, one chunk takes 0..3 and the remaining 3 (values 4, 5, 6) stay pending.
  EXPECT_EQ(st.pending, ramp(3, 4));
}

TEST(MicStreamError, OneTaggedLineOnStandardError) {
  ::testing::internal::CaptureStderr();
  // The line is the tag, then " Stream error: ", then the message, ending in a newline.
  on_mic_stream_error("[PortAudio]", "the input device stopped delivering audio");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[PortAudio] Stream error: the input device stopped delivering audio\n");
}

TEST_F(CaptureTest, StreamErrorsOnlyWriteTheLine) {
  fake_->devices = {FakeDevice::mic("Mic", 48000, 1)};
  fake_->default_index = 0;
  ASSERT_TRUE(start("mic").ok());
  ::testing::internal::CaptureStderr();
  // A stream error only logs. Capture stays running, the slot keeps its stream, and later cycles
  // still produce chunks.
  fake_->last_stream()->fail("device unplugged");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[FakeAudio] Stream error: device unplugged\n");
  EXPECT_TRUE(running());
  EXPECT_FALSE(slot_empty());
  fake_->last_stream()->cycle(ramp(960));
  EXPECT_EQ(chunk_count(), 1u);
}

}  // namespace
}  // namespace tovali::audio_mac
