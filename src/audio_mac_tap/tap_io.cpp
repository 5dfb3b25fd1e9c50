/*
 * Turns each input buffer from the tap's aggregate device into one audio chunk. tap_io_proc reads
 * its TapIoContext and skips the cycle when the tap is stopped or a buffer fails its checks.
 * Otherwise it passes 32-bit float samples to emit in one of three ways: in place, through an
 * aligned copy, or after interleaving two separate channel buffers into left/right frames.
 */
#include "src/audio_mac_tap/tap_io.h"

#include <cstring>
#include <span>
#include <vector>

#include "src/audio_chunk/audio_chunk.h"

namespace tovali::audio_mac_tap {
namespace {

// Accepts 1 to kMaxTapBufferBytes bytes made of whole 4-byte samples; zero bytes or a partial
// sample skips the cycle.
bool usable_size(uint32_t bytes) { return bytes >= 1 && bytes <= kMaxTapBufferBytes && bytes % 4 == 0; }

void emit(const TapIoContext& ctx, std::span<const float> samples) {
  if (samples.empty()) return;
  (void)audio_chunk::emit_audio_chunk(*ctx.app, samples, ctx.sample_rate, ctx.channels, ctx.source);
}

// Frames of the left buffer, each followed by the right sample or 0.0 where the right buffer ends.
std::vector<float> interleave(const AudioBuffer& left, const AudioBuffer& right) {
  // The left buffer decides the frame count: 4096 left bytes and 2000 right bytes give 1024
  // frames, the first 500 with both samples and the other 524 with 0.0 on the right.
  const uint32_t frames = left.mDataByteSize / 4;
  std::vector<float> out(size_t(frames) * 2);
  const auto* l = static_cast<const unsigned char*>(left.mData);
  const auto* r = static_cast<const unsigned char*>(right.mData);
  const uint32_t right_frames = std::min(frames, right.mDataByteSize / 4);
  float* o = out.data();
  // memcpy per sample: the framework's pointers need not be float-aligned.
  for (uint32_t i = 0; i < right_frames; ++i) {
    std::memcpy(o++, l + 4 * size_t(i), 4);
    std::memcpy(o++, r + 4 * size_t(i), 4);
  }
  for (uint32_t i = right_frames; i < frames; ++i) {
    std::memcpy(o++, l + 4 * size_t(i), 4);
    *o++ = 0.0f;
  }
  return out;
}

}  // namespace

OSStatus tap_io_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void* client_data) {
  const auto* ctx = static_cast<const TapIoContext*>(client_data);
  if (!ctx || !ctx->running->load(std::memory_order_acquire)) return 0;
  if (!input || input->mNumberBuffers == 0) return 0;

  // The list is variable length; index through a pointer, not the one-entry array.
  const AudioBuffer* buffers = input->mBuffers;
  // A single buffer, or a context that does not expect separate channels, is sent as it stands;
  // any buffers after the first are ignored on this path.
  if (input->mNumberBuffers == 1 || !ctx->non_interleaved) {
    const AudioBuffer& b = buffers[0];
    if (!b.mData || !usable_size(b.mDataByteSize)) return 0;
    const size_t n = b.mDataByteSize / 4;
    if (reinterpret_cast<uintptr_t>(b.mData) % alignof(float) == 0) {
      emit(*ctx, std::span(static_cast<const float*>(b.mData), n));
    } else {
      std::vector<float> copy(n);
      std::memcpy(copy.data(), b.mData, b.mDataByteSize);
      emit(*ctx, copy);
    }
    return 0;
  }

  const AudioBuffer& left = buffers[0];
  const AudioBuffer& right = buffers[1];
  if (!left.mData || !right.mData) return 0;
  // The right buffer may be empty or of any size up to the limit; only the left one must hold a
  // whole, non-empty number of samples.
  if (right.mDataByteSize > kMaxTapBufferBytes || !usable_size(left.mDataByteSize)) return 0;
  emit(*ctx, interleave(left, right));
  return 0;
}

}  // namespace tovali::audio_mac_tap
