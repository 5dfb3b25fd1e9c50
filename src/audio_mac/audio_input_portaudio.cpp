// AudioInput on PortAudio: the default host API's input devices and callback-driven streams.
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "src/audio_mac/audio_input.h"

namespace tovali::audio_mac {
namespace {

std::string pa_error_text(PaError e) {
  std::string text = Pa_GetErrorText(e);
  if (e == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) text += std::string(": ") + info->errorText;
  }
  return text;
}

class PortAudioInput;

class PortAudioStream final : public InputStream {
 public:
  PortAudioStream(std::shared_ptr<PortAudioInput> owner, std::shared_ptr<const void> library, uint16_t channels,
                  DataCallback data, ErrorCallback error)
      : owner_(std::move(owner)),
        library_(std::move(library)),
        channels_(channels),
        data_(std::move(data)),
        error_(std::move(error)) {}
  ~PortAudioStream() override;
  Result<void> start() override;

  static int on_cycle(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    if (input) self->data_(std::span(static_cast<const float*>(input), frames * self->channels_));
    return paContinue;
  }
  // PortAudio ends a stream by itself only when the device fails (for example, it went away).
  static void on_finished(void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    if (!self->closing_.load(std::memory_order_acquire)) self->error_("the input device stopped delivering audio");
  }

  std::shared_ptr<PortAudioInput> owner_;
  // Released only after the stream is closed: until then PortAudio must not re-initialise.
  std::shared_ptr<const void> library_;
  PaStream* stream_ = nullptr;
  const uint16_t channels_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> closing_{false};
};

class PortAudioInput final : public AudioInput, public std::enable_shared_from_this<PortAudioInput> {
 public:
  ~PortAudioInput() override {
    if (initialised_) Pa_Terminate();
  }

  std::string_view log_tag() const override { return "[PortAudio]"; }

  Result<std::vector<InputDevice>> input_devices() override {
    auto library = hold_library();
    if (!library) return std::move(library).take_error();
    std::lock_guard lock(mu_);
    PaHostApiIndex host = Pa_GetDefaultHostApi();
    if (host < 0) return err(pa_error_text(host));
    const PaHostApiInfo* info = Pa_GetHostApiInfo(host);
    if (!info) return err("no default host API");
    std::vector<InputDevice> out;
    for (int i = 0; i < info->deviceCount; ++i) {
      PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(host, i);
      if (index < 0) continue;
      const PaDeviceInfo* d = Pa_GetDeviceInfo(index);
      if (d && d->maxInputChannels > 0) out.push_back(InputDevice{index, generation_, *library});
    }
    return out;
  }

  std::optional<InputDevice> default_input_device() override {
    auto library = hold_library();
    if (!library) return std::nullopt;
    std::lock_guard lock(mu_);
    PaHostApiIndex host = Pa_GetDefaultHostApi();
    const PaHostApiInfo* info = host >= 0 ? Pa_GetHostApiInfo(host) : nullptr;
    if (!info || info->defaultInputDevice == paNoDevice) return std::nullopt;
    const PaDeviceInfo* d = Pa_GetDeviceInfo(info->defaultInputDevice);
    if (!d || d->maxInputChannels <= 0) return std::nullopt;
    return InputDevice{info->defaultInputDevice, generation_, *library};
  }

  Result<std::string> device_name(const InputDevice& device) override {
    std::lock_guard lock(mu_);
    auto d = info_of(device);
    if (!d) return std::move(d).take_error();
    if (!(*d)->name) return err("the device has no name");
    return std::string((*d)->name);
  }

  Result<InputConfig> default_input_config(const InputDevice& device) override {
    std::lock_guard lock(mu_);
    auto d = info_of(device);
    if (!d) return std::move(d).take_error();
    return config_of(**d);
  }

  Result<std::vector<InputConfig>> supported_input_configs(const InputDevice& device) override {
    std::lock_guard lock(mu_);
    auto d = info_of(device);
    if (!d) return std::move(d).take_error();
    auto c = config_of(**d);
    if (!c) return std::vector<InputConfig>{};
    return std::vector<InputConfig>{*c};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const InputConfig& config,
                                                          DataCallback data, ErrorCallback error) override {
    std::lock_guard lock(mu_);
    auto d = info_of(device);
    if (!d) return std::move(d).take_error();
    PaStreamParameters params{};
    params.device = static_cast<PaDeviceIndex>(device.index);
    params.channelCount = config.channels;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = (*d)->defaultLowInputLatency;
    auto stream = std::make_unique<PortAudioStream>(shared_from_this(), device.library, config.channels,
                                                    std::move(data), std::move(error));
    PaError e = Pa_OpenStream(&stream->stream_, &params, nullptr, config.sample_rate, paFramesPerBufferUnspecified,
                              paNoFlag, &PortAudioStream::on_cycle, stream.get());
    if (e != paNoError) {
      stream->owner_.reset();  // never opened: nothing to close
      return err(pa_error_text(e));
    }
    Pa_SetStreamFinishedCallback(stream->stream_, &PortAudioStream::on_finished);
    return std::unique_ptr<InputStream>(std::move(stream));
  }

  Result<void> start(PaStream* s) {
    std::lock_guard lock(mu_);
    PaError e = Pa_StartStream(s);
    if (e != paNoError) return err(pa_error_text(e));
    return ok();
  }

  void close(PaStream* s) {
    std::lock_guard lock(mu_);
    Pa_CloseStream(s);
  }

 private:
  // One caller's claim on PortAudio as it is initialised now. Every device handle and open
  // stream carries one; the library is re-initialised only once none is left.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<PortAudioInput> owner) : owner_(std::move(owner)) {}
    ~Hold() { owner_->holders_.fetch_sub(1, std::memory_order_release); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<PortAudioInput> owner_;
  };

  // A re-initialisation in flight, shared by the callers that arrive while it runs.
  struct Refresh {
    bool done = false;
    int joiners = 0;
    std::optional<std::string> error;
  };

  // PortAudio's device list is fixed when it initialises, so an enumeration re-initialises it
  // to see devices that appeared since (an installed virtual microphone), but only while nobody
  // holds a device or stream of the current one; otherwise it enumerates what is there.
  Result<std::shared_ptr<const void>> hold_library() {
    std::unique_lock lock(mu_);
    if (auto flight = refreshing_) {
      ++flight->joiners;
      cv_.wait(lock, [&] { return flight->done; });
      if (flight->error) return err(*flight->error);
      return std::shared_ptr<const void>(std::make_shared<const Hold>(shared_from_this()));  // counted for us
    }
    if (initialised_ && holders_.load(std::memory_order_acquire) > 0) {
      holders_.fetch_add(1, std::memory_order_relaxed);
      return std::shared_ptr<const void>(std::make_shared<const Hold>(shared_from_this()));
    }
    // No holder is left (each release happened before this acquire load), and callers that
    // arrive meanwhile wait on `flight`: nothing else calls into PortAudio while it runs.
    auto flight = std::make_shared<Refresh>();
    refreshing_ = flight;
    const bool was_initialised = std::exchange(initialised_, false);
    lock.unlock();
    if (was_initialised) Pa_Terminate();
    const PaError e = Pa_Initialize();
    lock.lock();
    refreshing_.reset();
    flight->done = true;
    if (e == paNoError) {
      initialised_ = true;
      ++generation_;
      holders_.fetch_add(flight->joiners + 1, std::memory_order_relaxed);
    } else {
      flight->error = pa_error_text(e);
    }
    cv_.notify_all();
    if (flight->error) return err(*flight->error);
    return std::shared_ptr<const void>(std::make_shared<const Hold>(shared_from_this()));
  }

  // A handle that carries its hold always matches: its enumeration cannot be replaced meanwhile.
  Result<const PaDeviceInfo*> info_of(const InputDevice& device) {
    if (!device.library || !initialised_ || device.generation != generation_)
      return err("the device list changed; enumerate again");
    const PaDeviceInfo* d = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device.index));
    if (!d) return err(pa_error_text(paInvalidDevice));
    return d;
  }

  static Result<InputConfig> config_of(const PaDeviceInfo& d) {
    if (d.maxInputChannels <= 0) return err("the device has no input channels");
    if (!(d.defaultSampleRate > 0) || d.defaultSampleRate > 4294967295.0) return err("the device has no sample rate");
    InputConfig c;
    c.channels = static_cast<uint16_t>(std::min(d.maxInputChannels, 65535));
    c.sample_rate = static_cast<uint32_t>(std::lround(d.defaultSampleRate));
    c.format = SampleFormat::kFloat32;
    return c;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool initialised_ = false;
  uint64_t generation_ = 0;
  std::shared_ptr<Refresh> refreshing_;
  // Raised under `mu_`, lowered by a Hold's release from any thread.
  std::atomic<int> holders_{0};
};

PortAudioStream::~PortAudioStream() {
  if (!owner_) return;
  closing_.store(true, std::memory_order_release);
  owner_->close(stream_);
}

Result<void> PortAudioStream::start() { return owner_->start(stream_); }

}  // namespace

std::shared_ptr<AudioInput> portaudio_input() {
  static const std::shared_ptr<AudioInput> instance = std::make_shared<PortAudioInput>();
  return instance;
}

}  // namespace tovali::audio_mac
