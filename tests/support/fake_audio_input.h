// A scripted audio input library: devices with given names and configurations, failures on
// demand, and streams whose I/O cycles the test delivers (or a thread of the fake delivers).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/audio_mac/audio_input.h"

namespace tovali::audio_mac::testing {

struct FakeDevice {
  std::optional<std::string> name;  // none: the name cannot be read
  bool has_input = true;            // output-only devices are not input devices
  std::optional<std::string> config_error;
  InputConfig config{2, 48000, SampleFormat::kFloat32};
  std::optional<std::string> supported_error;
  bool no_supported_configs = false;

  static FakeDevice mic(std::string name, uint32_t rate = 48000, uint16_t channels = 2) {
    FakeDevice d;
    d.name = std::move(name);
    d.config = InputConfig{channels, rate, SampleFormat::kFloat32};
    return d;
  }
};

// What one built stream saw; stays readable after the stream is released.
struct FakeStreamRecord {
  size_t device = 0;
  InputConfig config;
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
  bool earlier_streams_released = true;  // at the moment this one was built
  std::mutex mu;
  DataCallback data;
  ErrorCallback error;

  // Delivers one cycle as the library's I/O thread would; nothing once released.
  void cycle(std::span<const float> samples) {
    std::lock_guard l(mu);
    if (data) data(samples);
  }
  void fail(const std::string& text) {
    std::lock_guard l(mu);
    if (error) error(text);
  }
};

class FakeAudioInput final : public AudioInput {
 public:
  std::vector<FakeDevice> devices;
  std::optional<size_t> default_index;
  std::optional<std::string> enumerate_error, build_error, start_error;
  // When set, a started stream runs its own I/O thread delivering cycles of this many frames
  // (a counter modulo 2^20 as samples) until it is released.
  size_t auto_cycle_frames = 0;
  // Called inside release, before the callbacks are freed: a cycle still in flight.
  std::vector<float> cycle_during_release;
  // Run as the scripted call begins, on the caller's thread: another caller overlapping that step.
  std::function<void()> on_config, on_start, on_release;

  std::string_view log_tag() const override { return "[FakeAudio]"; }

  Result<std::vector<InputDevice>> input_devices() override {
    ++enumerations;
    if (enumerate_error) return err(*enumerate_error);
    std::vector<InputDevice> out;
    for (size_t i = 0; i < devices.size(); ++i)
      if (devices[i].has_input) out.push_back(InputDevice{static_cast<int64_t>(i), 0, nullptr});
    return out;
  }
  std::optional<InputDevice> default_input_device() override {
    if (!default_index) return std::nullopt;
    return InputDevice{static_cast<int64_t>(*default_index), 0, nullptr};
  }
  Result<std::string> device_name(const InputDevice& d) override {
    const auto& dev = devices.at(static_cast<size_t>(d.index));
    if (!dev.name) return err("name unavailable");
    return *dev.name;
  }
  Result<InputConfig> default_input_config(const InputDevice& d) override {
    if (on_config) on_config();
    const auto& dev = devices.at(static_cast<size_t>(d.index));
    if (dev.config_error) return err(*dev.config_error);
    return dev.config;
  }
  Result<std::vector<InputConfig>> supported_input_configs(const InputDevice& d) override {
    const auto& dev = devices.at(static_cast<size_t>(d.index));
    if (dev.supported_error) return err(*dev.supported_error);
    if (dev.no_supported_configs || !dev.has_input) return std::vector<InputConfig>{};
    return std::vector<InputConfig>{dev.config};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& d, const InputConfig& config,
                                                          DataCallback data, ErrorCallback error) override {
    if (build_error) return err(*build_error);
    auto rec = std::make_shared<FakeStreamRecord>();
    rec->device = static_cast<size_t>(d.index);
    rec->config = config;
    rec->data = std::move(data);
    rec->error = std::move(error);
    {
      std::lock_guard l(mu_);
      for (auto& s : streams_) rec->earlier_streams_released &= s->released.load();
      streams_.push_back(rec);
    }
    return std::unique_ptr<InputStream>(new Stream(*this, rec));
  }

  std::vector<std::shared_ptr<FakeStreamRecord>> streams() {
    std::lock_guard l(mu_);
    return streams_;
  }
  std::shared_ptr<FakeStreamRecord> last_stream() {
    std::lock_guard l(mu_);
    return streams_.empty() ? nullptr : streams_.back();
  }

  std::atomic<int> enumerations{0};

 private:
  class Stream final : public InputStream {
   public:
    Stream(FakeAudioInput& owner, std::shared_ptr<FakeStreamRecord> rec) : owner_(owner), rec_(std::move(rec)) {}
    ~Stream() override {
      if (owner_.on_release) owner_.on_release();
      stop_.store(true);
      if (io_.joinable()) io_.join();
      if (!owner_.cycle_during_release.empty()) rec_->cycle(owner_.cycle_during_release);
      std::lock_guard l(rec_->mu);
      rec_->data = nullptr;
      rec_->error = nullptr;
      rec_->started = false;
      rec_->released = true;
    }
    Result<void> start() override {
      if (owner_.on_start) owner_.on_start();
      if (owner_.start_error) return err(*owner_.start_error);
      rec_->started = true;
      if (owner_.auto_cycle_frames > 0) {
        const size_t n = owner_.auto_cycle_frames * rec_->config.channels;
        io_ = std::thread([this, n] {
          std::vector<float> buf(n);
          uint32_t next = 0;
          while (!stop_.load()) {
            for (auto& s : buf) s = static_cast<float>(next++ & 0xFFFFF);
            rec_->cycle(buf);
            std::this_thread::yield();
          }
        });
      }
      return ok();
    }

   private:
    FakeAudioInput& owner_;
    std::shared_ptr<FakeStreamRecord> rec_;
    std::atomic<bool> stop_{false};
    std::thread io_;
  };

  std::mutex mu_;
  std::vector<std::shared_ptr<FakeStreamRecord>> streams_;
};

}  // namespace tovali::audio_mac::testing
