/*
 * Builds the audio-chunk JSON payload by hand from fixed key fragments, Base64 samples, two
 * numbers and a quoted source, then emits it. One overload takes text already encoded; the other
 * encodes floats straight into the payload buffer.
 */
#include "src/audio_chunk/audio_chunk.h"

#include <bit>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace tovali::audio_chunk {
namespace {

// Together the fragments spell {"samples_b64":"…","sample_rate":N,"channels":N,"source":"…"};
// Base64 needs no escaping, so it goes between them as is.
constexpr std::string_view kHead = "{\"samples_b64\":\"";
constexpr std::string_view kRate = "\",\"sample_rate\":";
constexpr std::string_view kChannels = ",\"channels\":";
constexpr std::string_view kSource = ",\"source\":";

// A JSON string literal; bytes that are not UTF-8 become U+FFFD rather than failing the chunk.
std::string json_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_payload(std::string& out, std::span<const float> samples, uint32_t rate, uint16_t channels,
                    std::string_view source) {
  const std::string quoted = json_string(source);
  // 10 and 5 are the most digits of a uint32 (4294967295) and a uint16 (65535); the 1 is the
  // closing brace.
  out.reserve(out.size() + kHead.size() + base64::encoded_size(samples.size_bytes()) + kRate.size() + 10 +
              kChannels.size() + 5 + kSource.size() + quoted.size() + 1);
  out += kHead;
  encode_samples_append(samples, out);
  out += kRate;
  out += std::to_string(rate);
  out += kChannels;
  out += std::to_string(channels);
  out += kSource;
  out += quoted;
  out += '}';
}

}  // namespace

void encode_samples_append(std::span<const float> samples, std::string& out) {
  static_assert(sizeof(float) == 4);
  if constexpr (std::endian::native == std::endian::little) {
    // On little-endian hosts the float bytes are already in payload order; otherwise each float's
    // four bytes are swapped first.
    base64::encode_append(std::span(reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()), out);
  } else {
    std::vector<uint8_t> bytes(samples.size_bytes());
    for (size_t i = 0; i < samples.size(); ++i) {
      auto v = __builtin_bswap32(std::bit_cast<uint32_t>(samples[i]));
      std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
    base64::encode_append(bytes, out);
  }
}

std::string audio_chunk_json(const AudioChunkEvent& event) {
  std::string out;
  // 96 covers the fixed fragments and both numbers; an escaped source may grow past this, and the
  // string then reallocates.
  out.reserve(event.samples_b64.size() + 96 + event.source.size());
  out += kHead;
  // Inserted verbatim, so it must already hold only Base64 text.
  out += event.samples_b64;
  out += kRate;
  out += std::to_string(event.sample_rate);
  out += kChannels;
  out += std::to_string(event.channels);
  out += kSource;
  out += json_string(event.source);
  out += '}';
  return out;
}

Result<void> emit_audio_chunk(shell::App& app, AudioChunkEvent event) {
  // Answers ok whatever the emit does.
  app.emit_json(kAudioChunkEvent, audio_chunk_json(event));
  return ok();
}

Result<void> emit_audio_chunk(shell::App& app, std::span<const float> samples, uint32_t sample_rate, uint16_t channels,
                              std::string_view source) {
  std::string payload;
  append_payload(payload, samples, sample_rate, channels, source);
  app.emit_json(kAudioChunkEvent, std::move(payload));
  return ok();
}

}  // namespace tovali::audio_chunk
