// The thread "vpio-mic-emit": resamples the voice-processing unit's blocks to 48000 Hz, sends
// them as 960-sample "audio-chunk" events with source "mic", and reports a silent input once
// per silent stretch as "vpio-mic-stall".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "src/vpio_mic/block_channel.h"

namespace tovali::vpio_mic {

inline constexpr double kTargetRate = 48000.0;
inline constexpr size_t kChunkSamples = 960;
inline constexpr std::chrono::milliseconds kStallTimeout{2000};
inline constexpr double kPassThroughTolerance = 0.5;
inline constexpr std::string_view kStallEvent = "vpio-mic-stall";
inline constexpr std::string_view kMicSource = "mic";
inline constexpr std::string_view kStallLine = "[VPIO] no audio for 2s \xe2\x80\x94 emitting stall event\n";

// Where the loop's output goes; the application in the program, a recorder in tests.
class EmitSink {
 public:
  virtual ~EmitSink() = default;
  virtual void chunk(std::span<const float> samples) = 0;  // always kChunkSamples at 48000 Hz
  virtual void stall() = 0;
};

// Emits through the application's event emitter; emission errors are ignored.
class AppEmitSink final : public EmitSink {
 public:
  explicit AppEmitSink(shell::App& app) : app_(app) {}
  void chunk(std::span<const float> samples) override;
  void stall() override;

 private:
  shell::App& app_;
};

// The loop's state, kept for the thread's whole life.
class EmitLoopState {
 public:
  explicit EmitLoopState(double in_rate);

  // Resamples `block`, emits every full chunk, re-arms the stall report.
  void on_block(std::span<const float> block, EmitSink& sink);
  // A wait that ended without a block. `stopped`: the session's stop flag.
  void on_timeout(bool stopped, EmitSink& sink);

  bool pass_through() const { return pass_through_; }
  std::span<const float> pending() const { return pending_; }
  double position() const { return position_; }
  float previous() const { return previous_; }

 private:
  double step_;
  bool pass_through_;
  std::vector<float> pending_;
  double position_ = 0.0;
  float previous_ = 0.0f;
  bool stalled_ = false;
};

// Runs until `source` reports the disconnection; what is still pending then is dropped.
void run_emit_loop(BlockSource& source, EmitSink& sink, const std::atomic<bool>& stop_flag, double in_rate,
                   std::chrono::milliseconds timeout = kStallTimeout);

// What the emit thread owns from its start to its end.
struct VpioEmitContext {
  BlockReceiver receiver;
  shell::App* app = nullptr;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  double in_rate = 0.0;
};

// The thread's body; returns when the channel is disconnected and empty.
void vpio_emit_loop(VpioEmitContext ctx);

}  // namespace tovali::vpio_mic
