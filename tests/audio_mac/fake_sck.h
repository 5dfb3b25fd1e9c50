// A scripted screen-capture binding: content, refusals and failures set by the test; deliveries
// and stream errors driven by the test; every stream, output and sample buffer counted.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/audio_mac/sck_binding.h"

namespace tovali::sysaudio_testing {

namespace sck = audio_mac::sck;

// Live counts per kind. Streams and sample buffers drop on destruction, outputs only on removal,
// so a test can see whatever the code under test leaks.
struct FakeCounts {
  int streams = 0, outputs = 0, sample_buffers = 0;
};

// Each entry reports one channel and its byte size. The shared count is updated under buffer_mu,
// so it falls only when the code under test lets the buffer go.
class FakeSampleBuffer final : public sck::SampleBuffer {
 public:
  // Each entry's bytes: a size and a fill rule; data absent when `null_data` names the entry.
  FakeSampleBuffer(std::vector<std::vector<uint8_t>> entries, std::vector<bool> null_data, int* live, std::mutex* mu)
      : storage_(std::move(entries)), null_(std::move(null_data)), live_(live), mu_(mu) {
    std::lock_guard l(*mu_);
    ++*live_;
  }
  ~FakeSampleBuffer() override {
    std::lock_guard l(*mu_);
    --*live_;
  }
  // The pointers point into storage_ and are valid only while this buffer lives. null_ is at least
  // as long as storage_ because deliver pads it.
  std::vector<sck::AudioBuffer> audio_buffers() override {
    std::vector<sck::AudioBuffer> out;
    for (size_t i = 0; i < storage_.size(); ++i)
      out.push_back({1, uint32_t(storage_[i].size()), null_[i] ? nullptr : storage_[i].data()});
    return out;
  }

 private:
  std::vector<std::vector<uint8_t>> storage_;
  std::vector<bool> null_;
  // Both point into the FakeBinding, which must outlive every buffer it creates.
  int* live_;
  std::mutex* mu_;
};

class FakeBinding;

// Keeps the handler that deliver calls. Its destructor leaves the output count alone, so a
// registration destroyed without remove_stream_output stays counted.
class FakeRegistration final : public sck::OutputRegistration {
 public:
  FakeRegistration(FakeBinding& b, sck::OutputHandler h);
  ~FakeRegistration() override;
  FakeBinding& binding;
  sck::OutputHandler handler;
};

// Joins the binding's set on construction and leaves it on destruction. Destroying it with an
// output still attached fails the test, so the code under test must remove its output first.
class FakeStream final : public sck::Stream {
 public:
  FakeStream(FakeBinding& b, sck::ErrorHandler on_error);
  ~FakeStream() override;
  std::unique_ptr<sck::OutputRegistration> add_stream_output(sck::OutputType type, sck::OutputHandler h) override;
  void remove_stream_output(std::unique_ptr<sck::OutputRegistration> output, sck::OutputType type) override;
  Result<void> start_capture() override;
  Result<void> stop_capture() override;

  FakeBinding& binding;
  sck::ErrorHandler on_error;
  FakeRegistration* output = nullptr;  // guarded by the binding's lock
  // One-based creation order, set by create_stream after construction; newest() compares it.
  int number = 0;
  bool started = false, stopped = false;
};

// What create_stream received, kept after the stream is gone for later inspection.
struct CreatedStream {
  std::vector<std::optional<std::string>> excluded;
  uint32_t display_id = 0;
  sck::StreamConfiguration configuration;
};

// The public fields script the replies. mu guards counts, streams, created, content_requests and
// stop_calls. buffer_mu separately guards the sample-buffer count, because buffers are built and
// may be destroyed while deliver holds mu.
class FakeBinding final : public sck::Binding {
 public:
  // What the next requests answer.
  std::optional<std::string> content_error;
  std::vector<uint32_t> displays = {1};
  std::vector<std::optional<std::string>> applications = {std::string("com.corvantide.tovali"),
                                                          std::string("com.apple.Music")};
  bool refuse_output = false;
  std::optional<std::string> start_error;
  std::optional<std::string> stop_error;
  // Run once, on the caller's thread, when the next content request or stream start comes in.
  std::function<void()> on_content_request;
  std::function<void()> on_start;

  // The hook is taken, run without the lock and cleared, so it may call back into the binding. The
  // two flags are recorded even when content_error makes the request fail.
  Result<sck::ShareableContent> shareable_content(bool excluding_desktop, bool on_screen_only) override {
    if (auto hook = take(on_content_request)) hook();
    std::lock_guard l(mu);
    content_requests.push_back({excluding_desktop, on_screen_only});
    if (content_error) return err("No shareable content available: " + *content_error);
    sck::ShareableContent c;
    for (uint32_t id : displays) c.displays.push_back({id, std::make_shared<int>(int(id))});
    for (const auto& bundle : applications) c.applications.push_back({bundle, std::make_shared<int>(0)});
    return c;
  }
  // The stream is built before mu is taken, since its constructor locks mu. Its number is the
  // count created so far, so the third stream gets 3. Waiters on cv are then woken.
  std::unique_ptr<sck::Stream> create_stream(const sck::Display& display, const std::vector<sck::Application>& excluded,
                                             const sck::StreamConfiguration& configuration,
                                             sck::ErrorHandler on_error) override {
    auto s = std::make_unique<FakeStream>(*this, std::move(on_error));
    std::lock_guard l(mu);
    CreatedStream created;
    created.display_id = display.id;
    for (const auto& a : excluded) created.excluded.push_back(a.bundle_identifier);
    created.configuration = configuration;
    this->created.push_back(created);
    s->number = int(this->created.size());
    cv.notify_all();
    return s;
  }

  // Delivers one sample buffer to the newest stream's output (nothing when it has none).
  void deliver(std::vector<std::vector<uint8_t>> entries, sck::OutputType type = sck::OutputType::Audio,
               std::vector<bool> null_data = {}) {
    null_data.resize(entries.size(), false);
    // mu stays held through the handler, so the stream cannot be destroyed mid-delivery and
    // deliveries never overlap. The handler must not call anything that locks mu.
    std::unique_lock l(mu);
    FakeStream* s = newest();
    // With no stream or no output, no buffer is built and the sample-buffer count does not change.
    if (!s || !s->output) return;
    auto handler = s->output->handler;
    auto buffer = std::make_unique<FakeSampleBuffer>(std::move(entries), std::move(null_data), &counts.sample_buffers,
                                                     &buffer_mu);
    handler(std::move(buffer), type);  // ScreenCaptureKit delivers on the output's queue; one at a time here
  }
  // The framework stops the newest stream with an error.
  void fail(long code, std::string message) {
    // on_error runs with mu held, so the error handler must not lock mu.
    std::lock_guard l(mu);
    FakeStream* s = newest();
    ASSERT_TRUE(s) << "no stream to fail";
    s->on_error(sck::StreamError{code, std::move(message)});
  }
  // Locks mu, then buffer_mu, the same order deliver uses; sample_buffers is reread under the lock
  // that guards it.
  FakeCounts live() {
    std::lock_guard l(mu);
    FakeCounts c = counts;
    std::lock_guard b(buffer_mu);
    c.sample_buffers = counts.sample_buffers;
    return c;
  }
  size_t streams_created() {
    std::lock_guard l(mu);
    return created.size();
  }
  // Counts calls to stop_capture on every stream, failed ones included.
  int stops() {
    std::lock_guard l(mu);
    return stop_calls;
  }

  // Clears the hook under mu so it fires at most once; the caller runs it after the lock is
  // released.
  std::function<void()> take(std::function<void()>& hook) {
    std::lock_guard l(mu);
    return std::exchange(hook, nullptr);
  }

  // Needs mu held. Only live streams are in the set, so a released stream is never picked.
  FakeStream* newest() {
    FakeStream* best = nullptr;
    for (auto* s : streams)
      if (!best || s->number > best->number) best = s;
    return best;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::mutex buffer_mu;
  FakeCounts counts;
  std::set<FakeStream*> streams;
  std::vector<CreatedStream> created;
  // Pairs of (excluding_desktop, on_screen_only), in request order.
  std::vector<std::pair<bool, bool>> content_requests;
  int stop_calls = 0;
};

inline FakeRegistration::FakeRegistration(FakeBinding& b, sck::OutputHandler h) : binding(b), handler(std::move(h)) {
  ++binding.counts.outputs;  // made under the binding's lock
}
inline FakeRegistration::~FakeRegistration() {}

inline FakeStream::FakeStream(FakeBinding& b, sck::ErrorHandler e) : binding(b), on_error(std::move(e)) {
  std::lock_guard l(binding.mu);
  ++binding.counts.streams;
  binding.streams.insert(this);
}
// Wakes waiters on cv so they see the release.
inline FakeStream::~FakeStream() {
  std::lock_guard l(binding.mu);
  EXPECT_EQ(output, nullptr) << "stream released with an output still added";
  --binding.counts.streams;
  binding.streams.erase(this);
  binding.cv.notify_all();
}
// With refuse_output set, null is returned and output stays unset. Otherwise the caller owns the
// registration while the stream keeps a raw pointer to it.
inline std::unique_ptr<sck::OutputRegistration> FakeStream::add_stream_output(sck::OutputType type,
                                                                              sck::OutputHandler h) {
  EXPECT_EQ(type, sck::OutputType::Audio);
  std::lock_guard l(binding.mu);
  if (binding.refuse_output) return nullptr;
  auto reg = std::make_unique<FakeRegistration>(binding, std::move(h));
  output = reg.get();
  return reg;
}
// Expects the registration that was added; clears output and the count before destroying it.
inline void FakeStream::remove_stream_output(std::unique_ptr<sck::OutputRegistration> reg, sck::OutputType type) {
  EXPECT_EQ(type, sck::OutputType::Audio);
  std::lock_guard l(binding.mu);
  EXPECT_EQ(reg.get(), output);
  output = nullptr;
  --binding.counts.outputs;
  reg.reset();
}
// The hook runs once, before the lock; start_error fails the call and leaves started false.
inline Result<void> FakeStream::start_capture() {
  if (auto hook = binding.take(binding.on_start)) hook();
  std::lock_guard l(binding.mu);
  if (binding.start_error) return err("Failed to start capture: Stream error: " + *binding.start_error);
  started = true;
  return ok();
}
// The stop is recorded and waiters are woken before stop_error is checked, so failed stops count
// too.
inline Result<void> FakeStream::stop_capture() {
  std::lock_guard l(binding.mu);
  stopped = true;
  ++binding.stop_calls;
  binding.cv.notify_all();
  if (binding.stop_error) return err(*binding.stop_error);
  return ok();
}

}  // namespace tovali::sysaudio_testing
