// The screen-capture binding over ScreenCaptureKit and CoreMedia.
#include <CoreMedia/CoreMedia.h>
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <condition_variable>
#include <mutex>

#include "src/audio_mac/sck_binding.h"

namespace tovali::audio_mac::sck {
namespace {

// The label of every output queue this binding creates, whatever the output type.
constexpr char kAudioQueueLabel[] = "com.corvantide.tovali.sck.audio";

// Maps each output type one to one; the return after the switch covers a value outside the enum
// and yields the audio type.
SCStreamOutputType to_framework(OutputType t) {
  switch (t) {
    case OutputType::Screen: return SCStreamOutputTypeScreen;
    case OutputType::Audio: return SCStreamOutputTypeAudio;
    case OutputType::Microphone: return SCStreamOutputTypeMicrophone;
  }
  return SCStreamOutputTypeAudio;
}

// The reverse mapping; a framework type this enum does not list comes back as Screen.
OutputType from_framework(SCStreamOutputType t) {
  switch (t) {
    case SCStreamOutputTypeScreen: return OutputType::Screen;
    case SCStreamOutputTypeAudio: return OutputType::Audio;
    case SCStreamOutputTypeMicrophone: return OutputType::Microphone;
  }
  return OutputType::Screen;
}

// Waits for one completion handler, however late it comes.
template <class T>
class Completion {
 public:
  // Stores the answer and wakes the waiter; it may run on any thread, before or after wait()
  // begins.
  void set(T value) {
    std::lock_guard l(mu_);
    value_ = std::move(value);
    cv_.notify_all();
  }
  // Blocks until set() has run, then moves the value out, so each Completion serves a single wait.
  // Callers hold it in a shared pointer captured by the handler, so a handler that fires after
  // wait() has returned still writes into live memory.
  T wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

class FrameworkSampleBuffer final : public SampleBuffer {
 public:
  explicit FrameworkSampleBuffer(CMSampleBufferRef buffer) : buffer_(buffer) {}
  // Releases the block buffer retained by audio_buffers() before the sample buffer it came from.
  ~FrameworkSampleBuffer() override {
    if (block_) CFRelease(block_);
    if (buffer_) CFRelease(buffer_);
  }
  // Asks the framework twice: first for the list's size, then for the list itself into local
  // storage, retaining the block buffer that backs the samples. Once block_ is held, later calls
  // return an empty list without asking again.
  std::vector<AudioBuffer> audio_buffers() override {
    std::vector<AudioBuffer> out;
    if (!buffer_ || block_) return out;
    size_t needed = 0;
    // A size below the list header means no list can be read, so the result stays empty.
    if (CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(buffer_, &needed, nullptr, 0, nullptr, nullptr, 0,
                                                                nullptr) != 0 ||
        needed < sizeof(AudioBufferList))
      return out;
    // Storage is counted in AudioBuffer entries so it is aligned for the pointers inside the list;
    // the division rounds down and two entries are added as room. For one buffer, needed is 24
    // bytes: 24 / 16 + 2 gives 3 entries, 48 bytes.
    list_storage_.assign(needed / sizeof(::AudioBuffer) + 2, ::AudioBuffer{});
    auto* list = reinterpret_cast<AudioBufferList*>(list_storage_.data());
    // On failure block_ stays null and an empty list is returned.
    if (CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
            buffer_, nullptr, list, list_storage_.size() * sizeof(::AudioBuffer), nullptr, nullptr,
            kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment, &block_) != 0)
      return out;
    // Each entry points into the retained block buffer, so the returned pointers stay valid while
    // this object holds block_.
    const ::AudioBuffer* entries = list->mBuffers;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
      out.push_back({entries[i].mNumberChannels, entries[i].mDataByteSize, entries[i].mData});
    return out;
  }

 private:
  CMSampleBufferRef buffer_;
  CMBlockBufferRef block_ = nullptr;
  std::vector<::AudioBuffer> list_storage_;
};

class Output final : public SCStreamOutput {
 public:
  explicit Output(OutputHandler h) : handler_(std::move(h)) {}
  // Runs on the output's serial queue for each delivered buffer, wrapping it so the handler owns
  // the buffer and its release.
  void streamDidOutputSampleBuffer(SCStream*, CMSampleBufferRef buffer, SCStreamOutputType type) override {
    handler_(std::make_unique<FrameworkSampleBuffer>(buffer), from_framework(type));
  }

 private:
  OutputHandler handler_;
};

class Registration final : public OutputRegistration {
 public:
  // Holding the Output keeps its handler alive while the framework may still deliver to it;
  // remove_stream_output hands it back through this pointer.
  explicit Registration(std::shared_ptr<Output> o) : output(std::move(o)) {}
  std::shared_ptr<Output> output;
};

// Forwards stream:didStopWithError: until the stream is released; errors that the framework
// reports for a released stream are dropped.
class Delegate final : public SCStreamDelegate {
 public:
  explicit Delegate(ErrorHandler h) : handler_(std::move(h)) {}
  // Runs the handler under the mutex, so end() cannot return while a call is in progress. A
  // missing NSError becomes a StreamError with code 0 and an empty message.
  void streamDidStopWithError(SCStream*, std::shared_ptr<NSError> error) override {
    std::lock_guard l(mu_);
    if (!handler_) return;
    handler_(error ? StreamError{error->code, error->localizedDescription} : StreamError{});
  }
  // Moves the handler out under the lock. Because dropped is declared before the guard, it is
  // destroyed only after the lock is released, so whatever the handler captured is freed outside
  // mu_.
  void end() {
    ErrorHandler dropped;
    std::lock_guard l(mu_);
    dropped = std::move(handler_);
    handler_ = nullptr;
  }

 private:
  std::mutex mu_;
  ErrorHandler handler_;
};

class FrameworkStream final : public Stream {
 public:
  FrameworkStream(std::shared_ptr<SCStream> stream, std::shared_ptr<Delegate> delegate)
      : stream_(std::move(stream)), delegate_(std::move(delegate)) {}
  // Ends the delegate first, so a stop error that the framework reports while the stream is
  // released is dropped instead of reaching the handler.
  ~FrameworkStream() override {
    delegate_->end();
    stream_.reset();
  }

  // Each call makes a new serial queue with user-interactive priority for this output. The
  // framework's error is read but not returned: a refusal gives null.
  std::unique_ptr<OutputRegistration> add_stream_output(OutputType type, OutputHandler handler) override {
    auto output = std::make_shared<Output>(std::move(handler));
    dispatch_queue_t queue = dispatch_queue_create(
        kAudioQueueLabel,
        dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0));
    std::shared_ptr<NSError> error;
    if (!stream_->addStreamOutput(output, to_framework(type), queue, &error)) return nullptr;
    return std::make_unique<Registration>(std::move(output));
  }
  // A null registration is ignored, and the framework's answer to the removal is discarded.
  void remove_stream_output(std::unique_ptr<OutputRegistration> output, OutputType type) override {
    auto* reg = static_cast<Registration*>(output.get());
    if (reg) (void)stream_->removeStreamOutput(reg->output, to_framework(type), nullptr);
  }
  // Blocks until the completion handler runs, with no time limit; a non-null error becomes the
  // returned message.
  Result<void> start_capture() override {
    auto done = std::make_shared<Completion<std::shared_ptr<NSError>>>();
    stream_->startCaptureWithCompletionHandler([done](std::shared_ptr<NSError> e) { done->set(std::move(e)); });
    if (auto e = done->wait()) return err("Failed to start capture: Stream error: " + e->localizedDescription);
    return ok();
  }
  // Stopping leaves the stream, its outputs and its delegate registered; only destruction releases
  // them.
  Result<void> stop_capture() override {
    auto done = std::make_shared<Completion<std::shared_ptr<NSError>>>();
    stream_->stopCaptureWithCompletionHandler([done](std::shared_ptr<NSError> e) { done->set(std::move(e)); });
    if (auto e = done->wait()) return err("Failed to stop capture: Stream error: " + e->localizedDescription);
    return ok();
  }

 private:
  std::shared_ptr<SCStream> stream_;
  std::shared_ptr<Delegate> delegate_;
};

class FrameworkBinding final : public Binding {
 public:
  // The content and the error arrive together. Only missing content counts as failure, and the
  // error's description is added when one came.
  Result<ShareableContent> shareable_content(bool excluding_desktop_windows, bool on_screen_windows_only) override {
    using Answer = std::pair<std::shared_ptr<SCShareableContent>, std::shared_ptr<NSError>>;
    auto done = std::make_shared<Completion<Answer>>();
    SCShareableContent::getShareableContentExcludingDesktopWindows(
        excluding_desktop_windows, on_screen_windows_only,
        [done](std::shared_ptr<SCShareableContent> c, std::shared_ptr<NSError> e) {
          done->set({c, e});
        });
    auto [content, error] = done->wait();
    if (!content) {
      std::string reason = error ? "Content unavailable: " + error->localizedDescription : "Unknown error";
      return err("No shareable content available: " + reason);
    }
    ShareableContent out;
    // Null displays and applications are skipped; each kept entry carries the framework object as
    // its handle for create_stream.
    for (const auto& d : content->displays())
      if (d) out.displays.push_back({d->displayID(), d});
    for (const auto& a : content->applications())
      if (a) out.applications.push_back({a->bundleIdentifier(), a});
    return out;
  }

  // The display and excluded handles are cast back to framework types unchecked, so they must come
  // from this binding's shareable_content.
  std::unique_ptr<Stream> create_stream(const Display& display, const std::vector<Application>& excluded,
                                        const StreamConfiguration& configuration, ErrorHandler on_error) override {
    std::vector<std::shared_ptr<SCRunningApplication>> apps;
    for (const auto& a : excluded) apps.push_back(std::static_pointer_cast<SCRunningApplication>(a.handle));
    auto filter =
        SCContentFilter::initWithDisplay(std::static_pointer_cast<SCDisplay>(display.handle), std::move(apps), {});
    auto config = SCStreamConfiguration::init();
    config->setCapturesAudio(configuration.captures_audio);
    config->setSampleRate(configuration.sample_rate);
    config->setChannelCount(configuration.channel_count);
    config->setWidth(configuration.width);
    config->setHeight(configuration.height);
    // The delegate is shared by the framework stream and FrameworkStream, which ends it on
    // destruction. A refused stream returns null and drops the delegate with its handler.
    auto delegate = std::make_shared<Delegate>(std::move(on_error));
    auto stream = SCStream::initWithFilter(std::move(filter), std::move(config), delegate);
    if (!stream) return nullptr;
    return std::make_unique<FrameworkStream>(std::move(stream), std::move(delegate));
  }
};

}  // namespace

// Returns a new binding on each call; it holds no state, so every one behaves alike.
std::shared_ptr<Binding> framework_binding() { return std::make_shared<FrameworkBinding>(); }

}  // namespace tovali::audio_mac::sck
