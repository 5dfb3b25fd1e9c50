// Stand-in for ScreenCaptureKit. Its classes are Objective-C on the target, so here they are small C++
// classes with the same names and method shapes; objects are held by std::shared_ptr, completion
// handlers are std::function answered from another thread, sample buffers arrive on a serial queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CoreMedia/CoreMedia.h>
#include <Foundation/Foundation.h>

// Serial dispatch queues (the part of libdispatch the stream outputs need).
class DispatchQueue;
using dispatch_queue_t = std::shared_ptr<DispatchQueue>;
using dispatch_queue_attr_t = int;
// The QoS class and priority are not used: dispatch_queue_attr_make_with_qos_class returns attr
// unchanged, so every queue is the same serial kind.
enum : int { QOS_CLASS_USER_INTERACTIVE = 0x21, QOS_CLASS_DEFAULT = 0x15 };
constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = 0;
dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr, int qos_class, int priority);
// Returns nullptr when the serial queue cannot be made; dispatch_async dereferences its queue, so
// it must not be given that null.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
void dispatch_async(const dispatch_queue_t& queue, std::function<void()> block);

// Built from the scenario's displays each time shareable content is asked for, so every call hands
// out new objects.
class SCDisplay {
 public:
  SCDisplay(uint32_t id, long width, long height) : id_(id), width_(width), height_(height) {}
  uint32_t displayID() const { return id_; }
  long width() const { return width_; }
  long height() const { return height_; }

 private:
  uint32_t id_;
  long width_, height_;
};

// processID is what startCapture compares against the world's process pids to drop excluded
// applications from the mix.
class SCRunningApplication {
 public:
  SCRunningApplication(int pid, std::optional<std::string> bundle, std::string name)
      : pid_(pid), bundle_(std::move(bundle)), name_(std::move(name)) {}
  // Absent for processes without a bundle.
  const std::optional<std::string>& bundleIdentifier() const { return bundle_; }
  const std::string& applicationName() const { return name_; }
  int processID() const { return pid_; }

 private:
  int pid_;
  std::optional<std::string> bundle_;
  std::string name_;
};

// Carried only through the filter's excepting list; nothing reads its contents.
class SCWindow {};

// The fields are public so getShareableContentExcludingDesktopWindows can fill them; the lists are
// a snapshot of the scenario taken under the world lock.
class SCShareableContent {
 public:
  using CompletionHandler = std::function<void(std::shared_ptr<SCShareableContent>, std::shared_ptr<NSError>)>;
  // Answers on another thread: the content, or an error when screen capture is not permitted.
  static void getShareableContentExcludingDesktopWindows(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                                         CompletionHandler completionHandler);
  const std::vector<std::shared_ptr<SCDisplay>>& displays() const { return displays_; }
  const std::vector<std::shared_ptr<SCRunningApplication>>& applications() const { return applications_; }

  std::vector<std::shared_ptr<SCDisplay>> displays_;
  std::vector<std::shared_ptr<SCRunningApplication>> applications_;
};

// startCapture reads only excludedApplications from a filter; the display and excepted windows are
// kept for inspection.
class SCContentFilter {
 public:
  static std::shared_ptr<SCContentFilter> initWithDisplay(
      std::shared_ptr<SCDisplay> display, std::vector<std::shared_ptr<SCRunningApplication>> excludingApplications,
      std::vector<std::shared_ptr<SCWindow>> exceptingWindows);
  const std::shared_ptr<SCDisplay>& display() const { return display_; }
  const std::vector<std::shared_ptr<SCRunningApplication>>& excludedApplications() const { return excluded_; }
  const std::vector<std::shared_ptr<SCWindow>>& exceptedWindows() const { return windows_; }

 private:
  std::shared_ptr<SCDisplay> display_;
  std::vector<std::shared_ptr<SCRunningApplication>> excluded_;
  std::vector<std::shared_ptr<SCWindow>> windows_;
};

// Defaults are 48000 Hz, 2 channels, 1920x1080 and queue depth 8; startCapture reads only
// sampleRate and channelCount.
class SCStreamConfiguration {
 public:
  static std::shared_ptr<SCStreamConfiguration> init() { return std::make_shared<SCStreamConfiguration>(); }
  void setCapturesAudio(bool v) {
    captures_audio_ = v;
    record("capturesAudio");
  }
  void setSampleRate(long v) {
    sample_rate_ = v;
    record("sampleRate");
  }
  void setChannelCount(long v) {
    channel_count_ = v;
    record("channelCount");
  }
  void setWidth(long v) {
    width_ = v;
    record("width");
  }
  void setHeight(long v) {
    height_ = v;
    record("height");
  }
  void setExcludesCurrentProcessAudio(bool v) {
    excludes_current_ = v;
    record("excludesCurrentProcessAudio");
  }
  void setQueueDepth(long v) {
    queue_depth_ = v;
    record("queueDepth");
  }
  bool capturesAudio() const { return captures_audio_; }
  long sampleRate() const { return sample_rate_; }
  long channelCount() const { return channel_count_; }
  long width() const { return width_; }
  long height() const { return height_; }
  bool excludesCurrentProcessAudio() const { return excludes_current_; }
  long queueDepth() const { return queue_depth_; }
  // The setters called, in order (for tests).
  const std::vector<std::string>& setterLog() const { return log_; }

 private:
  // Each call appends, so repeated or reordered setter calls show as such in setterLog.
  void record(const char* name) { log_.emplace_back(name); }
  bool captures_audio_ = false;
  long sample_rate_ = 48000;
  long channel_count_ = 2;
  long width_ = 1920;
  long height_ = 1080;
  bool excludes_current_ = false;
  long queue_depth_ = 8;
  std::vector<std::string> log_;
};

enum SCStreamOutputType : long {
  SCStreamOutputTypeScreen = 0,
  SCStreamOutputTypeAudio = 1,
  SCStreamOutputTypeMicrophone = 2
};

class SCStream;

// The handler runs on the queue given to addStreamOutput; the stream's I/O thread waits for every
// handler of a cycle to return before the next cycle.
class SCStreamOutput {
 public:
  virtual ~SCStreamOutput() = default;
  // stream:didOutputSampleBuffer:ofType: — the buffer is retained for the handler, which releases it.
  virtual void streamDidOutputSampleBuffer(SCStream* stream, CMSampleBufferRef sampleBuffer,
                                           SCStreamOutputType type) = 0;
};

// Called through post_callback by fail_screen_capture_streams, and only for a stream whose capture
// thread was running.
class SCStreamDelegate {
 public:
  virtual ~SCStreamDelegate() = default;
  // stream:didStopWithError:
  virtual void streamDidStopWithError(SCStream* stream, std::shared_ptr<NSError> error) = 0;
};

// Only initWithFilter makes one, always owned by a std::shared_ptr, so weak_from_this works when
// fail_screen_capture_streams looks streams up.
class SCStream : public std::enable_shared_from_this<SCStream> {
 public:
  using CompletionHandler = std::function<void(std::shared_ptr<NSError>)>;
  static std::shared_ptr<SCStream> initWithFilter(std::shared_ptr<SCContentFilter> filter,
                                                  std::shared_ptr<SCStreamConfiguration> configuration,
                                                  std::shared_ptr<SCStreamDelegate> delegate);
  // Unregisters the stream, then destroys its capture thread outside the stream mutex and drops
  // the output tally.
  ~SCStream();
  SCStream(const SCStream&) = delete;
  SCStream& operator=(const SCStream&) = delete;

  // False (and *error set when given) when the output is refused.
  bool addStreamOutput(std::shared_ptr<SCStreamOutput> output, SCStreamOutputType type,
                       dispatch_queue_t sampleHandlerQueue, std::shared_ptr<NSError>* error);
  // Removes one entry matching both the output pointer and the type; an output added twice needs
  // two removals.
  bool removeStreamOutput(const std::shared_ptr<SCStreamOutput>& output, SCStreamOutputType type,
                          std::shared_ptr<NSError>* error);
  // A call while capture is already running refreshes the mix and buffer shape but keeps the
  // existing thread.
  void startCaptureWithCompletionHandler(CompletionHandler completionHandler);
  // After the handler is called no sample buffer is delivered.
  void stopCaptureWithCompletionHandler(CompletionHandler completionHandler);

  const std::shared_ptr<SCContentFilter>& filter() const { return filter_; }
  const std::shared_ptr<SCStreamConfiguration>& configuration() const { return configuration_; }
  const std::shared_ptr<SCStreamDelegate>& delegate() const { return delegate_; }

  // Public so fail_screen_capture_streams can reach the mutex and thread.
  struct Impl;
  Impl* impl() { return impl_.get(); }

 private:
  // Private, so every stream goes through initWithFilter and its registration.
  SCStream() = default;
  std::shared_ptr<SCContentFilter> filter_;
  std::shared_ptr<SCStreamConfiguration> configuration_;
  std::shared_ptr<SCStreamDelegate> delegate_;
  std::unique_ptr<Impl> impl_;
};
