/*
 * Turns blocks from a BlockSource into fixed 960-sample chunks at 48000 Hz for an EmitSink.
 * run_emit_loop waits on the source with the stall time-out. Each block goes through
 * EmitLoopState's resampler into pending_, and time-outs may report one stall until the next block
 * arrives.
 */
#include "src/vpio_mic/vpio_emit.h"

#include <unistd.h>

#include <cmath>

#include "base/output_line.h"
#include "src/audio_chunk/audio_chunk.h"

namespace tovali::vpio_mic {
namespace {}  // namespace

void AppEmitSink::chunk(std::span<const float> samples) {
  (void)audio_chunk::emit_audio_chunk(app_, samples, static_cast<uint32_t>(kTargetRate), 1, kMicSource);
}

void AppEmitSink::stall() { app_.emit(kStallEvent, nullptr); }

// Within 0.5 Hz of 48000 the samples are copied as they are.
EmitLoopState::EmitLoopState(double in_rate)
    : step_(in_rate / kTargetRate), pass_through_(std::fabs(in_rate - kTargetRate) < kPassThroughTolerance) {
  pending_.reserve(4 * kChunkSamples);
}

void EmitLoopState::on_block(std::span<const float> block, EmitSink& sink) {
  if (pass_through_) {
    pending_.insert(pending_.end(), block.begin(), block.end());
  } else {
    // Linear interpolation; position and previous carry over from block to block.
    for (float x : block) {
      const float d = x - previous_;
      // With step 0.5 (24000 Hz in), each input yields outputs at positions 0 and 0.5 between
      // previous_ and x, then position returns to 0.
      while (position_ < 1.0) {
        pending_.push_back(previous_ + d * static_cast<float>(position_));
        position_ += step_;
      }
      position_ -= 1.0;
      previous_ = x;
    }
  }
  size_t off = 0;
  // For example, 2000 pending samples emit two chunks and keep the last 80.
  while (pending_.size() - off >= kChunkSamples) {
    sink.chunk(std::span<const float>(pending_.data() + off, kChunkSamples));
    off += kChunkSamples;
  }
  if (off > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(off));
  stalled_ = false;
}

void EmitLoopState::on_timeout(bool stopped, EmitSink& sink) {
  // One report per silent stretch, and none while the session is stopping.
  if (stopped || stalled_) return;
  write_line(stderr, kStallLine);
  sink.stall();
  stalled_ = true;
}

void run_emit_loop(BlockSource& source, EmitSink& sink, const std::atomic<bool>& stop_flag, double in_rate,
                   std::chrono::milliseconds timeout) {
  EmitLoopState state(in_rate);
  for (;;) {
    SampleBlock block;
    switch (source.receive_for(timeout, block)) {
      case ReceiveStatus::disconnected: return;
      case ReceiveStatus::timeout: state.on_timeout(stop_flag.load(std::memory_order_acquire), sink); break;
      case ReceiveStatus::block: state.on_block(block.samples(), sink); break;
    }
  }
}

void vpio_emit_loop(VpioEmitContext ctx) {
  AppEmitSink sink(*ctx.app);
  run_emit_loop(ctx.receiver, sink, *ctx.stop_flag, ctx.in_rate);
}

}  // namespace tovali::vpio_mic
