// The "audio-chunk" event every native capture path sends to the pages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/app.h"

namespace tovali::audio_chunk {

inline constexpr std::string_view kAudioChunkEvent = "audio-chunk";

// Payload of "audio-chunk". `samples_b64`: padded standard Base64 of little-endian 32-bit
// float samples, frames interleaved.
struct AudioChunkEvent {
  std::string samples_b64;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::string source;
};

// The Base64 text of `samples` as little-endian 32-bit floats, appended to `out`.
void encode_samples_append(std::span<const float> samples, std::string& out);

// The payload as JSON text, keys in the order samples_b64, sample_rate, channels, source.
std::string audio_chunk_json(const AudioChunkEvent& event);

// Serialises the event and emits it to every listener and page. Callers ignore the answer:
// a lost chunk must not stop a capture.
Result<void> emit_audio_chunk(shell::App& app, AudioChunkEvent event);

// Encodes `samples` and emits them as one chunk; the payload is built in one buffer.
Result<void> emit_audio_chunk(shell::App& app, std::span<const float> samples, uint32_t sample_rate, uint16_t channels,
                              std::string_view source);

}  // namespace tovali::audio_chunk
