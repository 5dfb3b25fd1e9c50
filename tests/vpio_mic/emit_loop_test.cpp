// The emit loop: pass-through, interpolation carried across blocks, 960-sample chunks, stalls.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <variant>

#include "base/base64.h"
#include "src/app/app_context.h"
#include "src/app/run.h"
#include "src/vpio_mic/vpio_emit.h"
#include "tests/support/recording_backend.h"

namespace tovali::vpio_mic {
namespace {

using namespace std::chrono_literals;

// Keeps a copy of every chunk in arrival order and counts stall calls; all() concatenates the
// chunks so whole outputs can be compared.
struct RecordingSink final : EmitSink {
  std::vector<std::vector<float>> chunks;
  int stalls = 0;
  void chunk(std::span<const float> s) override { chunks.emplace_back(s.begin(), s.end()); }
  void stall() override { ++stalls; }
  std::vector<float> all() const {
    std::vector<float> out;
    for (auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
};

// A source that answers from a script: blocks, time-outs, actions; then the disconnection.
struct Timeout {};
using Step = std::variant<std::vector<float>, Timeout, std::function<void()>>;
// Each receive_for records its timeout, then consumes steps: a function step runs and the same
// call moves on, so actions never count as a receive; a Timeout step answers timeout, a vector
// answers a block copied from it, and an empty script answers disconnected, which ends
// run_emit_loop.
struct ScriptSource final : BlockSource {
  std::deque<Step> script;
  std::vector<std::chrono::milliseconds> waits;
  ReceiveStatus receive_for(std::chrono::milliseconds timeout, SampleBlock& out) override {
    waits.push_back(timeout);
    while (!script.empty()) {
      Step s = std::move(script.front());
      script.pop_front();
      if (auto* f = std::get_if<std::function<void()>>(&s)) {
        (*f)();
        continue;
      }
      if (std::holds_alternative<Timeout>(s)) return ReceiveStatus::timeout;
      out = SampleBlock::copy_of(std::get<std::vector<float>>(s));
      return ReceiveStatus::block;
    }
    return ReceiveStatus::disconnected;
  }
};

// Value i is start + i * 0.001, e.g. ramp(3, 0.5) gives 0.5, 0.501, 0.502.
std::vector<float> ramp(size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i) * 0.001f;
  return v;
}

std::vector<float> pending_of(const EmitLoopState& s) { return {s.pending().begin(), s.pending().end()}; }

// At 24000 Hz the step is 0.5 input samples per output. Interpolating from the initial previous
// sample 0 through 0.2 and 0.4 gives 0, 0.1, 0.2, 0.3; the position returns to 0 and 0.4 is
// carried as previous. Four samples stay pending since a chunk needs 960.
TEST(EmitResample, HalfRateInterpolatesBetweenSamples) {
  EmitLoopState st(24000);
  RecordingSink sink;
  EXPECT_FALSE(st.pass_through());
  st.on_block(std::vector<float>{0.2f, 0.4f}, sink);
  auto out = pending_of(st);
  ASSERT_EQ(out.size(), 4u);
  const float want[] = {0.0f, 0.1f, 0.2f, 0.3f};
  for (size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], want[i]) << i;
  EXPECT_EQ(st.position(), 0.0);
  EXPECT_EQ(st.previous(), 0.4f);
  EXPECT_TRUE(sink.chunks.empty());
}

// A step of 2 takes positions 0, 2, 4, 6 of the sequence that begins with the previous sample 0,
// so skipped samples are dropped, not averaged.
TEST(EmitResample, DoubleRateKeepsEveryOtherSampleWithoutFiltering) {
  EmitLoopState st(96000);
  RecordingSink sink;
  st.on_block(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, sink);
  EXPECT_EQ(pending_of(st), (std::vector<float>{0, 2, 4, 6}));
}

// Pass-through needs the rate strictly within 0.5 Hz of 48000. It copies the block as is, while
// the resampler's first output is the initial previous sample.
TEST(EmitResample, RatesWithinHalfAHertzOf48kPassThroughUnchanged) {
  struct Case {
    double rate;
    bool pass;
  };
  for (Case c :
       {Case{48000, true}, Case{48000.4, true}, Case{47999.6, true}, Case{48000.5, false}, Case{47999.5, false}}) {
    SCOPED_TRACE(c.rate);
    EmitLoopState st(c.rate);
    RecordingSink sink;
    EXPECT_EQ(st.pass_through(), c.pass);
    st.on_block(std::vector<float>{0.5f, -0.25f, 1.0f}, sink);
    auto out = pending_of(st);
    if (c.pass) {
      EXPECT_EQ(out, (std::vector<float>{0.5f, -0.25f, 1.0f}));  // the first sample included
    } else {
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out[0], 0.0f);  // computed against the initial previous sample
    }
  }
}

// The step 48000.5 / 48000 is about 1.0000104, so 200000 inputs give about two fewer outputs;
// output counts sent chunks times 960 plus pending.
TEST(EmitResample, JustAbove48kTheStepExceedsOneAndASampleIsEventuallySkipped) {
  EmitLoopState st(48000.5);
  RecordingSink sink;
  const size_t n = 200000;
  st.on_block(ramp(n), sink);
  const size_t produced = sink.chunks.size() * kChunkSamples + st.pending().size();
  EXPECT_LT(produced, n);
  EXPECT_GT(produced, n - 5);
}

// The split lengths include 1, an empty span and a remainder of 5470 (9000 minus 3530); at every
// rate the split run must send the same chunks and leave the same pending samples as one whole
// block.
TEST(EmitResample, CarriedStateMakesBlockBoundariesInvisible) {
  for (double rate : {44100.0, 24000.0, 16000.0, 96000.0, 48000.5}) {
    SCOPED_TRACE(rate);
    const auto input = ramp(9000, -0.3f);
    EmitLoopState whole(rate), split(rate);
    RecordingSink a, b;
    whole.on_block(input, a);
    size_t off = 0;
    for (size_t len : {1u, 2u, 3u, 477u, 1000u, 0u, 2047u}) {
      split.on_block(std::span<const float>(input).subspan(off, len), b);
      off += len;
    }
    split.on_block(std::span<const float>(input).subspan(off), b);
    EXPECT_EQ(a.chunks, b.chunks);
    EXPECT_EQ(pending_of(whole), pending_of(split));
  }
}

// One second at 44100 Hz must give 48000 output samples, give or take one.
TEST(EmitResample, About48kOutputSamplesPerSecondOfInput) {
  EmitLoopState st(44100);
  RecordingSink sink;
  st.on_block(ramp(44100), sink);
  const size_t produced = sink.chunks.size() * kChunkSamples + st.pending().size();
  EXPECT_NEAR(static_cast<double>(produced), 48000.0, 1.0);
}

TEST(EmitChunks, A2000SampleBlockGivesTwoChunksAndLeaves80Pending) {
  EmitLoopState st(48000);
  RecordingSink sink;
  const auto input = ramp(2000);
  st.on_block(input, sink);
  ASSERT_EQ(sink.chunks.size(), 2u);
  EXPECT_EQ(sink.chunks[0], std::vector<float>(input.begin(), input.begin() + 960));
  EXPECT_EQ(sink.chunks[1], std::vector<float>(input.begin() + 960, input.begin() + 1920));
  EXPECT_EQ(pending_of(st), std::vector<float>(input.begin() + 1920, input.end()));
}

// Pending goes 500, 1000 (one chunk, 40 left), 1040 (chunk, 80), 1039 (chunk, 79), then 120;
// output is the first 2880 inputs in order.
TEST(EmitChunks, RemaindersWaitForTheNextBlockAndEveryChunkHas960) {
  EmitLoopState st(48000);
  RecordingSink sink;
  const auto input = ramp(3000);
  size_t off = 0;
  for (size_t len : {500u, 500u, 1000u, 959u, 41u}) {
    st.on_block(std::span<const float>(input).subspan(off, len), sink);
    off += len;
  }
  ASSERT_EQ(sink.chunks.size(), 3u);
  for (auto& c : sink.chunks) EXPECT_EQ(c.size(), kChunkSamples);
  EXPECT_EQ(sink.all(), std::vector<float>(input.begin(), input.begin() + 2880));
  EXPECT_EQ(st.pending().size(), 120u);
}

// Three receives happen, two blocks and the disconnection, each given the default kStallTimeout.
TEST(EmitLoop, LeftoverSamplesAreDroppedAtTheDisconnection) {
  ScriptSource src;
  src.script = {ramp(1000), ramp(900)};
  RecordingSink sink;
  std::atomic<bool> stop{false};
  run_emit_loop(src, sink, stop, 48000);
  EXPECT_EQ(sink.chunks.size(), 1u);  // 1900 in, 940 never sent
  EXPECT_EQ(sink.stalls, 0);
  EXPECT_EQ(src.waits, (std::vector<std::chrono::milliseconds>(3, kStallTimeout)));
}

// A lone time-out gives one stderr line and one stall call.
TEST(EmitStall, FirstTimeOutReportsOnceWithOneLine) {
  ScriptSource src;
  src.script = {Timeout{}};
  RecordingSink sink;
  std::atomic<bool> stop{false};
  ::testing::internal::CaptureStderr();
  run_emit_loop(src, sink, stop, 48000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kStallLine);
  EXPECT_EQ(sink.stalls, 1);
}

// The five time-outs after the first block give one stall, not five; the empty block re-arms
// reporting for one more, and ramp(5) re-arms it for the third.
TEST(EmitStall, OneReportPerSilentStretchReArmedByAnyBlock) {
  ScriptSource src;
  // 10 s of silence after audio, an empty block, silence, audio, silence.
  src.script = {ramp(10),  Timeout{}, Timeout{}, Timeout{}, Timeout{}, Timeout{}, std::vector<float>{},
                Timeout{}, Timeout{}, ramp(5),   Timeout{}};
  RecordingSink sink;
  std::atomic<bool> stop{false};
  ::testing::internal::CaptureStderr();
  run_emit_loop(src, sink, stop, 48000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sink.stalls, 3);
  EXPECT_EQ(err, std::string(kStallLine) + std::string(kStallLine) + std::string(kStallLine));
  EXPECT_TRUE(sink.chunks.empty());  // the empty block emitted nothing
}

// The two time-outs after the flag neither report nor end the loop, since the later 2000-sample
// block is still taken: 10 + 2000 samples make two chunks, 90 left pending.
TEST(EmitStall, NothingOnceTheStopFlagIsSet) {
  ScriptSource src;
  std::atomic<bool> stop{false};
  src.script = {ramp(10), [&] { stop.store(true, std::memory_order_release); }, Timeout{}, Timeout{}, ramp(2000),
                Timeout{}};
  RecordingSink sink;
  ::testing::internal::CaptureStderr();
  run_emit_loop(src, sink, stop, 48000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sink.stalls, 0);
  EXPECT_EQ(sink.chunks.size(), 2u);  // blocks still become chunks after the stop flag
}

// Resetting the sender lets the receiver drain the three queued blocks and then report
// disconnection; with a 60 s timeout no stall can be reported. Each 960-sample block passes
// through as one chunk.
TEST(EmitLoop, RealChannelDeliversQueuedBlocksBeforeEnding) {
  auto ch = make_block_channel();
  ASSERT_TRUE(ch.ok());
  auto [tx, rx] = std::move(*ch);
  for (int i = 0; i < 3; ++i) tx.send(SampleBlock::copy_of(ramp(960, float(i))));
  tx.reset();
  RecordingSink sink;
  std::atomic<bool> stop{false};
  run_emit_loop(rx, sink, stop, 48000, 60s);
  ASSERT_EQ(sink.chunks.size(), 3u);
  EXPECT_EQ(sink.chunks[2], ramp(960, 2.0f));
  EXPECT_EQ(sink.stalls, 0);
}

// The application sink, through a real application and its listeners.
class AppSinkTest : public ::testing::Test {
 protected:
  // The application owns the backend; the raw pointer stays valid while app_ lives and lets the
  // test read recorded page events.
  void SetUp() override {
    auto backend = std::make_unique<tovali::testing::RecordingBackend>();
    backend_ = backend.get();
    auto built = assemble_builder().build(build_app_context(), std::move(backend));
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(*built);
    ASSERT_EQ(app_->run_for_test(), 0);
  }
  std::unique_ptr<shell::App> app_;
  tovali::testing::RecordingBackend* backend_ = nullptr;
};

// A stall goes out with a JSON null payload. Samples are the floats' raw bytes in base64: 960 x 4
// = 3840 bytes become 3840 / 3 x 4 = 5120 characters, and copied back they equal the input.
TEST_F(AppSinkTest, ChunksAreMicAt48kMonoAndStallsCarryNull) {
  std::vector<std::string> chunks, stalls;
  app_->listen("audio-chunk", [&](const shell::Event& e) { chunks.push_back(e.payload); });
  app_->listen("vpio-mic-stall", [&](const shell::Event& e) { stalls.push_back(e.payload); });
  AppEmitSink sink(*app_);
  const auto input = ramp(960, -0.5f);
  sink.chunk(input);
  sink.stall();
  ASSERT_EQ(chunks.size(), 1u);
  auto j = json::parse(chunks[0]);
  EXPECT_EQ(j.at("sample_rate"), 48000);
  EXPECT_EQ(j.at("channels"), 1);
  EXPECT_EQ(j.at("source"), "mic");
  const auto b64 = j.at("samples_b64").get<std::string>();
  EXPECT_EQ(b64.size(), 5120u);
  auto bytes = base64::decode(b64);
  ASSERT_TRUE(bytes.ok());
  ASSERT_EQ(bytes->size(), 3840u);
  std::vector<float> got(960);
  std::memcpy(got.data(), bytes->data(), 3840);
  EXPECT_EQ(got, input);
  EXPECT_EQ(stalls, (std::vector<std::string>{"null"}));
  // Both events also reach the backend as page events in emission order, read here under its
  // mutex.
  std::lock_guard l(backend_->mu);
  ASSERT_EQ(backend_->page_events.size(), 2u);
  EXPECT_EQ(backend_->page_events[1].first, "vpio-mic-stall");
}

}  // namespace
}  // namespace tovali::vpio_mic
