// The computer's sound through the audio of a ScreenCaptureKit stream of the first display, with
// one rebuild 400 ms after the stream stops with an error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "shell/app.h"
#include "src/audio_mac/audio_capture.h"
#include "src/audio_mac/sck_binding.h"

namespace tovali::audio_mac {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedSlot = std::shared_ptr<CaptureSlot>;

// Compared byte for byte: applications carrying it are left out of the captured sound.
inline constexpr std::string_view kOwnBundleIdentifier = "com.corvantide.tovali";
inline constexpr uint32_t kScreenCaptureRate = 48000;
inline constexpr uint16_t kScreenCaptureChannels = 2;
inline constexpr std::chrono::milliseconds kRestartDelay{400};

// Owned by the audio output's registration.
struct ScreenCaptureAudioContext {
  shell::App* app = nullptr;
  std::string source;
  SharedFlag running;
};

// Owned by the stream's delegate registration; the restart thread gets a copy. The slot is held
// weakly: it holds the stream that holds this context, and that loop must not outlive the state.
struct ScreenCaptureRestartContext {
  shell::App* app = nullptr;
  std::string source;
  SharedFlag running;
  std::weak_ptr<CaptureSlot> current;
  SharedFlag restarting;
  uint64_t stream_serial = 0;  // the stream whose errors this context hears
  // What the rebuild uses: the binding that made the stream, and the restart thread's starter.
  std::shared_ptr<sck::Binding> binding;
  DetachedThreadStarter start_thread;
};

// Builds and starts the stream and stores it in `current`. Blocks until ScreenCaptureKit has
// answered both requests. Never changes `running` or `restarting`. Once a start or stop later
// than `generation` has begun, it builds no stream (or releases the one it built) and answers
// success; without `generation`, the slot's generation at the call counts. The stream comes from
// `services`' binding, and a restart runs on a thread of its starter.
Result<void> start_screen_capture_loopback(shell::App& app, const CaptureServices& services, SharedFlag running,
                                           SharedSlot current, SharedFlag restarting, std::string source);
Result<void> start_screen_capture_loopback(shell::App& app, const CaptureServices& services, SharedFlag running,
                                           SharedSlot current, SharedFlag restarting, std::string source,
                                           uint64_t generation);

using ApplicationIterator = std::vector<sck::Application>::const_iterator;
// The next application from `it` on whose bundle identifier is exactly the own one; `it` ends
// past it. Null when none is left.
const sck::Application* find_own_application(ApplicationIterator& it, ApplicationIterator end);

// The stream output's handler: one chunk per audio sample buffer while running.
void on_screen_capture_audio(const ScreenCaptureAudioContext& ctx, std::unique_ptr<sck::SampleBuffer> buffer,
                             sck::OutputType type);
// The delegate's stream:didStopWithError:. Starts at most one restart thread.
void on_screen_capture_error(const ScreenCaptureRestartContext& ctx, const sck::StreamError& error);
// The restart thread's body.
void restart_screen_capture_loopback(ScreenCaptureRestartContext ctx);

}  // namespace tovali::audio_mac
