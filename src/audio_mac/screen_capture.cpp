#include "src/audio_mac/screen_capture.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/base64.h"
#include "base/output_line.h"
#include "src/audio_chunk/audio_chunk.h"

namespace tovali::audio_mac {
namespace {

std::atomic<uint64_t> g_next_serial{1};

void emit_bytes(const ScreenCaptureAudioContext& ctx, const void* data, size_t size) {
  if (size % 4 == 0 && reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
    (void)audio_chunk::emit_audio_chunk(*ctx.app, std::span(static_cast<const float*>(data), size / 4),
                                        kScreenCaptureRate, kScreenCaptureChannels, ctx.source);
    return;
  }
  audio_chunk::AudioChunkEvent event;
  event.samples_b64 = base64::encode(std::span(static_cast<const uint8_t*>(data), size));
  event.sample_rate = kScreenCaptureRate;
  event.channels = kScreenCaptureChannels;
  event.source = ctx.source;
  (void)audio_chunk::emit_audio_chunk(*ctx.app, std::move(event));
}

// Left frames, each followed by its right sample or 0.0 where the right buffer has none.
std::vector<float> interleave(const sck::AudioBuffer& left, const sck::AudioBuffer& right) {
  const size_t frames = left.byte_size / 4;
  const size_t right_frames = right.data ? std::min<size_t>(frames, right.byte_size / 4) : 0;
  std::vector<float> out(frames * 2);
  const auto* l = static_cast<const unsigned char*>(left.data);
  const auto* r = static_cast<const unsigned char*>(right.data);
  float* o = out.data();
  for (size_t i = 0; i < right_frames; ++i) {
    std::memcpy(o++, l + 4 * i, 4);
    std::memcpy(o++, r + 4 * i, 4);
  }
  for (size_t i = right_frames; i < frames; ++i) {
    std::memcpy(o++, l + 4 * i, 4);
    *o++ = 0.0f;
  }
  return out;
}

// Builds, starts and stores a stream for the start or restart of `generation`; answers its
// serial, or 0 when a later start or stop overtook it and no stream was kept.
Result<uint64_t> build_stream(shell::App& app, const std::shared_ptr<sck::Binding>& binding,
                              const DetachedThreadStarter& restart_starter, SharedFlag running, SharedSlot current,
                              SharedFlag restarting, std::string source, uint64_t generation) {
  auto content = binding->shareable_content(/*excluding_desktop_windows=*/false, /*on_screen_windows_only=*/false);
  if (!content) return err("Failed to get shareable content: " + content.error());
  if (content->displays.empty()) return err("No displays found");
  const sck::Display& display = content->displays.front();

  std::vector<sck::Application> excluded;
  auto it = content->applications.cbegin();
  while (const sck::Application* own = find_own_application(it, content->applications.cend())) excluded.push_back(*own);

  // Checked before the stream exists: under a flood of starts and stops most starts end here.
  if (overtaken(*current, generation)) return uint64_t{0};

  const uint64_t serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  ScreenCaptureRestartContext restart{&app, source, running, current, restarting, serial, binding, restart_starter};
  auto stream = binding->create_stream(display, excluded, sck::StreamConfiguration{},
                                       [restart](const sck::StreamError& e) { on_screen_capture_error(restart, e); });
  if (!stream) return err("Failed to start loopback capture: the stream could not be created");

  ScreenCaptureAudioContext audio{&app, std::move(source), running};
  std::vector<ScreenCaptureOutput> outputs;
  auto output = stream->add_stream_output(sck::OutputType::Audio,
                                          [audio](std::unique_ptr<sck::SampleBuffer> buffer, sck::OutputType type) {
                                            on_screen_capture_audio(audio, std::move(buffer), type);
                                          });
  // A refused output is not an error: the stream runs without one and nothing arrives.
  if (output) outputs.push_back({std::move(output), sck::OutputType::Audio});
  ScreenCapture capture(std::move(stream), std::move(outputs), serial);

  if (auto started = capture.stream()->start_capture(); !started) {
    capture.release();
    return err("Failed to start loopback capture: " + started.error());
  }
  if (!store_capture(*current, ActiveCapture(std::move(capture)), generation)) return uint64_t{0};
  return serial;
}

// Takes the stream of `serial` out of the slot and stops and releases it, all under the lock;
// anything else in the slot stays. Answers the slot's generation when it was there.
std::optional<uint64_t> take_stream(CaptureSlot& slot, uint64_t serial) {
  std::lock_guard lock(slot.mu);
  auto* screen = slot.capture ? std::get_if<ScreenCapture>(&*slot.capture) : nullptr;
  if (!screen || screen->serial() != serial) return std::nullopt;
  ScreenCapture taken = std::move(*screen);
  slot.capture.reset();
  taken.stop_and_release();
  return slot.generation;
}

}  // namespace

Result<void> start_screen_capture_loopback(shell::App& app, const CaptureServices& services, SharedFlag running,
                                           SharedSlot current, SharedFlag restarting, std::string source) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(current->mu);
    generation = current->generation;
  }
  return start_screen_capture_loopback(app, services, std::move(running), std::move(current), std::move(restarting),
                                       std::move(source), generation);
}

Result<void> start_screen_capture_loopback(shell::App& app, const CaptureServices& services, SharedFlag running,
                                           SharedSlot current, SharedFlag restarting, std::string source,
                                           uint64_t generation) {
  auto built = build_stream(app, services.screen_capture, services.start_restart_thread, std::move(running),
                            std::move(current), std::move(restarting), std::move(source), generation);
  if (!built) return std::move(built).take_error();
  return ok();
}

const sck::Application* find_own_application(ApplicationIterator& it, ApplicationIterator end) {
  while (it != end) {
    const sck::Application& app = *it++;
    if (app.bundle_identifier && *app.bundle_identifier == kOwnBundleIdentifier) return &app;
  }
  return nullptr;
}

void on_screen_capture_audio(const ScreenCaptureAudioContext& ctx, std::unique_ptr<sck::SampleBuffer> buffer,
                             sck::OutputType type) {
  // `buffer` is released when it goes out of scope, on every path.
  if (type != sck::OutputType::Audio || !buffer) return;
  if (!ctx.running->load(std::memory_order_acquire)) return;
  const std::vector<sck::AudioBuffer> entries = buffer->audio_buffers();
  if (entries.empty()) return;
  if (entries.size() == 1) {
    if (entries[0].data && entries[0].byte_size > 0) emit_bytes(ctx, entries[0].data, entries[0].byte_size);
    return;
  }
  const sck::AudioBuffer& left = entries[0];
  if (!left.data || left.byte_size / 4 == 0) return;
  const std::vector<float> payload = interleave(left, entries[1]);
  (void)audio_chunk::emit_audio_chunk(*ctx.app, payload, kScreenCaptureRate, kScreenCaptureChannels, ctx.source);
}

void on_screen_capture_error(const ScreenCaptureRestartContext& ctx, const sck::StreamError& error) {
  if (!ctx.running->load(std::memory_order_acquire)) return;
  bool idle = false;
  if (!ctx.restarting->compare_exchange_strong(idle, true, std::memory_order_acq_rel, std::memory_order_acquire))
    return;
  write_line(stderr, "[SCK] loopback restart (source=" + ctx.source + "): " + sck::describe(error) + "\n");
  ScreenCaptureRestartContext copy = ctx;
  auto started =
      ctx.start_thread("", [copy = std::move(copy)]() mutable { restart_screen_capture_loopback(std::move(copy)); });
  if (!started) {
    // Without a thread nothing would ever clear the flag, and every later restart would be refused.
    ctx.restarting->store(false, std::memory_order_release);
  }
}

void restart_screen_capture_loopback(ScreenCaptureRestartContext ctx) {
  std::this_thread::sleep_for(kRestartDelay);
  if (!ctx.running->load(std::memory_order_acquire)) {
    ctx.restarting->store(false, std::memory_order_release);
    return;
  }
  // A stop and a new start during the wait put another capture in the slot: leave it alone.
  SharedSlot current = ctx.current.lock();
  std::optional<uint64_t> generation = current ? take_stream(*current, ctx.stream_serial) : std::nullopt;
  if (!generation) {
    ctx.restarting->store(false, std::memory_order_release);
    return;
  }
  // A stop or start from here on overtakes the rebuild, which then keeps nothing.
  auto rebuilt = build_stream(*ctx.app, ctx.binding, ctx.start_thread, ctx.running, current, ctx.restarting, ctx.source,
                              *generation);
  if (!rebuilt)
    write_line(stderr, "[SCK] loopback rebuild failed (source=" + ctx.source + "): " + rebuilt.error() + "\n");
  ctx.restarting->store(false, std::memory_order_release);
}

}  // namespace tovali::audio_mac
