/*
 * Implements the ScreenCaptureKit, CoreMedia sample-buffer and dispatch-queue calls over the
 * simulated world. Shareable content is a snapshot of the scenario's displays and applications; a
 * stream made by initWithFilter joins a global set, outputs are added with serial queues, and
 * startCapture builds an audio mix from the world's processes minus excluded pids and starts an
 * IoThread. Each cycle renders a SampleBuffer of float entries, posts it retained to every
 * output's queue and waits until all handlers return. Stop, destruction and
 * fail_screen_capture_streams take the thread out under the stream mutex and destroy it after
 * unlocking.
 */
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <unistd.h>
#include <condition_variable>
#include <cstring>
#include <set>

#include "../corefoundation/cf_object.h"
#include "tovali_sim/fault.h"
#include "tovali_sim/world.h"

using namespace tovali::sim;
using namespace tovali::sim::detail;

// Shared ownership lets several outputs use one queue and keeps it alive while blocks posted to it
// are pending.
class DispatchQueue {
 public:
  explicit DispatchQueue(std::unique_ptr<SerialQueue> q) : queue(std::move(q)) {}
  std::unique_ptr<SerialQueue> queue;
};

dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr, int, int) { return attr; }
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) {
  auto queue = SerialQueue::create(label ? label : "");
  if (!queue) return nullptr;  // the system refused the queue its thread
  return std::make_shared<DispatchQueue>(std::move(*queue));
}
void dispatch_async(const dispatch_queue_t& queue, std::function<void()> block) {
  queue->queue->post(std::move(block));
}

namespace {

// CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer compares these before casting an object.
constexpr CFTypeID kSampleBufferTypeID = 0x434D53;  // 'CMS'
constexpr CFTypeID kBlockBufferTypeID = 0x434D42;   // 'CMB'

// Shared by a sample buffer and each block buffer made from it, so the data pointers in a buffer
// list stay valid while either is held.
struct Samples {
  std::vector<std::vector<uint8_t>> entries;
};

struct SampleBuffer final : tovali::cf::Object {
  SampleBuffer(std::shared_ptr<Samples> s, long frames)
      : Object(kSampleBufferTypeID), samples(std::move(s)), frames(frames) {
    // The SampleBuffer tally rises and falls with live buffers.
    count(Kind::SampleBuffer, +1);
  }
  ~SampleBuffer() override { count(Kind::SampleBuffer, -1); }
  std::shared_ptr<Samples> samples;
  long frames;
};

struct BlockBuffer final : tovali::cf::Object {
  explicit BlockBuffer(std::shared_ptr<Samples> s) : Object(kBlockBufferTypeID), samples(std::move(s)) {}
  std::shared_ptr<Samples> samples;
};

std::shared_ptr<NSError> make_error(long code, std::string text) {
  return std::make_shared<NSError>(NSError{"com.apple.ScreenCaptureKit.SCStreamErrorDomain", code, std::move(text)});
}

// Streams that a test can make fail.
std::mutex& streams_mu() {
  static auto* m = new std::mutex();
  return *m;
}
std::set<SCStream*>& streams() {
  static auto* s = new std::set<SCStream*>();
  return *s;
}

}  // namespace

struct SCStream::Impl {
  std::mutex mu;
  struct Output {
    std::shared_ptr<SCStreamOutput> output;
    SCStreamOutputType type;
    dispatch_queue_t queue;
  };
  std::vector<Output> outputs;  // guarded by mu
  std::unique_ptr<IoThread> thread;
  Mix mix;
  uint32_t channels = 2;
  uint32_t buffers = 2;
  uint32_t frames = 1024;
  std::vector<uint32_t> bytes;
  double rate = 48000;
};

extern "C" {

CFTypeID CMSampleBufferGetTypeID(void) { return kSampleBufferTypeID; }

long CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf) {
  auto* s = static_cast<SampleBuffer*>(tovali::cf::object(sbuf));
  return s->frames;
}

OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(CMSampleBufferRef sbuf, size_t* needed_out,
                                                                 AudioBufferList* list, size_t list_size,
                                                                 CFAllocatorRef, CFAllocatorRef, uint32_t,
                                                                 CMBlockBufferRef* block_out) {
  // The fault check comes first, so an injected status is answered even for a null buffer.
  if (auto f = tovali::fault::hit("CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer")) return *f;
  if (!sbuf || tovali::cf::object(sbuf)->type_id != kSampleBufferTypeID) return kAudio_ParamError;
  auto* s = static_cast<SampleBuffer*>(tovali::cf::object(sbuf));
  size_t n = s->samples->entries.size();
  // One AudioBuffer per entry, with room for at least one: two entries need offsetof(AudioBuffer
  // list, mBuffers) + 2 * sizeof(AudioBuffer), and zero entries still need space for one.
  size_t needed = offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * std::max<size_t>(n, 1);
  if (needed_out) *needed_out = needed;
  // With no list only the size is reported, and no block buffer is made.
  if (!list) return 0;
  if (list_size < needed) return kCMSampleBufferError_ArrayTooSmall;
  list->mNumberBuffers = UInt32(n);
  for (size_t i = 0; i < n; ++i) {
    auto& e = s->samples->entries[i];
    list->mBuffers[i].mNumberChannels = 1;
    list->mBuffers[i].mDataByteSize = UInt32(e.size());
    list->mBuffers[i].mData = e.empty() ? nullptr : e.data();
  }
  // The block buffer keeps the shared samples, so the caller must CFRelease it to let the data go.
  if (block_out)
    *block_out = reinterpret_cast<CMBlockBufferRef>(const_cast<void*>(tovali::cf::ref(new BlockBuffer(s->samples))));
  return 0;
}
}

void SCShareableContent::getShareableContentExcludingDesktopWindows(bool, bool, CompletionHandler handler) {
  ensure_loaded();
  std::shared_ptr<SCShareableContent> content;
  std::shared_ptr<NSError> error;
  if (auto f = tovali::fault::hit("SCShareableContent")) {
    error = make_error(*f, "The operation could not be completed.");
  } else {
    std::lock_guard l(mu());
    auto& sc = world().scenario;
    // Without permission the content stays null and the error carries -3801.
    if (!sc.screen_capture_permitted) {
      error = make_error(-3801, "The user declined TCCs for application, window, display capture");
    } else {
      content = std::make_shared<SCShareableContent>();
      for (auto& d : sc.displays) content->displays_.push_back(std::make_shared<SCDisplay>(d.id, d.width, d.height));
      for (auto& a : sc.applications)
        content->applications_.push_back(
            std::make_shared<SCRunningApplication>(resolve_pid(a.pid), a.bundle_id, a.name));
    }
  }
  // The handler runs later, on the callback thread, with either content or an error.
  post_callback([handler = std::move(handler), content, error] { handler(content, error); });
}

std::shared_ptr<SCContentFilter> SCContentFilter::initWithDisplay(
    std::shared_ptr<SCDisplay> display, std::vector<std::shared_ptr<SCRunningApplication>> excluding,
    std::vector<std::shared_ptr<SCWindow>> excepting) {
  auto f = std::make_shared<SCContentFilter>();
  f->display_ = std::move(display);
  f->excluded_ = std::move(excluding);
  f->windows_ = std::move(excepting);
  return f;
}

std::shared_ptr<SCStream> SCStream::initWithFilter(std::shared_ptr<SCContentFilter> filter,
                                                   std::shared_ptr<SCStreamConfiguration> configuration,
                                                   std::shared_ptr<SCStreamDelegate> delegate) {
  ensure_loaded();
  // new is needed because the constructor is private to std::make_shared.
  std::shared_ptr<SCStream> s(new SCStream());
  s->filter_ = std::move(filter);
  s->configuration_ = std::move(configuration);
  s->delegate_ = std::move(delegate);
  s->impl_ = std::make_unique<Impl>();
  count(Kind::Stream, +1);
  std::lock_guard l(streams_mu());
  // Stored raw; the destructor erases it, and fail_screen_capture_streams locks weak_from_this to
  // skip a stream already being destroyed.
  streams().insert(s.get());
  return s;
}

SCStream::~SCStream() {
  {
    std::lock_guard l(streams_mu());
    streams().erase(this);
  }
  // The thread is taken out under the mutex and destroyed after it, because its cycle callback
  // locks the same mutex.
  std::unique_ptr<IoThread> thread;
  {
    std::lock_guard l(impl_->mu);
    thread = std::move(impl_->thread);
    count(Kind::StreamOutput, -long(impl_->outputs.size()));
    impl_->outputs.clear();
  }
  thread.reset();
  count(Kind::Stream, -1);
}

bool SCStream::addStreamOutput(std::shared_ptr<SCStreamOutput> output, SCStreamOutputType type, dispatch_queue_t queue,
                               std::shared_ptr<NSError>* error) {
  // Faults are checked before the null output check; a null output fails without setting *error.
  if (auto f = tovali::fault::hit("SCStream.addStreamOutput")) {
    if (error) *error = make_error(*f, "Failed to add stream output");
    return false;
  }
  if (!output) return false;
  // Without a queue of the caller's, the stream makes its own serial queue.
  if (!queue) queue = dispatch_queue_create("tovali.sim.sck.output", DISPATCH_QUEUE_SERIAL);
  if (!queue) {
    if (error) *error = make_error(-3811, "Failed to add stream output: no queue for its sample buffers");
    return false;
  }
  std::lock_guard l(impl_->mu);
  impl_->outputs.push_back({std::move(output), type, std::move(queue)});
  count(Kind::StreamOutput, +1);
  return true;
}

bool SCStream::removeStreamOutput(const std::shared_ptr<SCStreamOutput>& output, SCStreamOutputType type,
                                  std::shared_ptr<NSError>* error) {
  std::lock_guard l(impl_->mu);
  for (auto it = impl_->outputs.begin(); it != impl_->outputs.end(); ++it) {
    if (it->output == output && it->type == type) {
      impl_->outputs.erase(it);
      count(Kind::StreamOutput, -1);
      return true;
    }
  }
  if (error) *error = make_error(-3812, "The stream output was not found");
  return false;
}

void SCStream::startCaptureWithCompletionHandler(CompletionHandler handler) {
  std::shared_ptr<NSError> error;
  if (auto f = tovali::fault::hit("SCStream.startCapture")) {
    error = make_error(*f, "Failed to start the stream");
  } else {
    Impl& im = *impl_;
    std::set<pid_t> excluded_pids;
    // A null filter excludes nothing.
    for (auto& a : filter_ ? filter_->excludedApplications() : std::vector<std::shared_ptr<SCRunningApplication>>{})
      excluded_pids.insert(a->processID());
    {
      std::lock_guard l(mu());
      auto& w = world();
      // Excluded pids become process object ids under the world lock; im.mu is taken while that
      // lock is held, so the order is world first, then stream.
      std::set<AudioObjectID> excluded;
      for (auto& p : w.processes)
        if (excluded_pids.count(p.desc.pid)) excluded.insert(p.id);
      std::lock_guard il(im.mu);
      im.mix = output_mix(w, excluded);
      im.buffers = w.scenario.screen_capture_buffers;
      im.frames = w.scenario.screen_capture_frames;
      im.bytes = w.scenario.screen_capture_bytes;
    }
    std::lock_guard il(im.mu);
    if (configuration_) {
      im.rate = double(configuration_->sampleRate());
      im.channels = uint32_t(std::max<long>(configuration_->channelCount(), 1));
    }
    // A second start while running keeps the thread made with the first rate and frame count,
    // though the cycle reads the refreshed rate and mix.
    if (!im.thread) {
      SCStream* self = this;
      // self and &im stay valid because every path that ends the stream destroys this thread
      // first.
      im.thread = std::make_unique<IoThread>("tovali.sim.sck", im.rate, im.frames, [self, &im](uint64_t cycle) {
        std::vector<Impl::Output> outs;
        auto samples = std::make_shared<Samples>();
        {
          std::lock_guard l(im.mu);
          // Copying the outputs lets handlers run without im.mu and lets outputs be added or
          // removed during delivery.
          outs = im.outputs;
          for (uint32_t b = 0; b < im.buffers; ++b) {
            // The scenario's byte count per entry when given, else frames * 4: 1024 frames give
            // 4096 bytes. Frames are numbered cycle * frames + i, so cycle 2 starts at frame 2048
            // and the signal continues across cycles.
            uint32_t bytes = b < im.bytes.size() ? im.bytes[b] : im.frames * 4;
            std::vector<uint8_t> e(bytes);
            for (uint32_t i = 0; i < bytes / 4; ++i) {
              float v = im.mix.sample(cycle * im.frames + i, b, im.rate);
              std::memcpy(e.data() + i * 4, &v, 4);
            }
            samples->entries.push_back(std::move(e));
          }
        }
        auto* sb = new SampleBuffer(samples, im.frames);
        // ref holds the creation reference; each output gets its own CFRetain for its handler to
        // release, and the creation reference is dropped once all are posted.
        auto ref = reinterpret_cast<CMSampleBufferRef>(const_cast<void*>(tovali::cf::ref(sb)));
        // Wait for the handlers, so a step is complete when run_cycles returns.
        auto pending = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        // Each count is raised before its post, and the wait checks for zero only after the loop,
        // so an early handler cannot end the wait too soon.
        auto left = std::make_shared<int>(0);
        for (auto& o : outs) {
          CFRetain(ref);
          {
            std::lock_guard l(pending->first);
            ++*left;
          }
          o.queue->queue->post([o, ref, self, pending, left] {
            o.output->streamDidOutputSampleBuffer(self, ref, o.type);
            std::lock_guard l(pending->first);
            if (--*left == 0) pending->second.notify_all();
          });
        }
        CFRelease(ref);
        std::unique_lock l(pending->first);
        // Blocks the I/O thread until every handler returned; with no outputs left is 0 and the
        // wait ends at once.
        pending->second.wait(l, [&] { return *left == 0; });
      });
      if (auto started = im.thread->start(); !started) {
        im.thread.reset();  // not running: a later start may try again
        error = make_error(-3802, "Failed to start the stream: " + started.error());
      }
    }
  }
  // The handler is posted whether or not an error occurred.
  post_callback([handler = std::move(handler), error] { handler(error); });
}

void SCStream::stopCaptureWithCompletionHandler(CompletionHandler handler) {
  std::shared_ptr<NSError> error;
  std::unique_ptr<IoThread> thread;
  // An injected stop fault leaves the thread running.
  if (auto f = tovali::fault::hit("SCStream.stopCapture")) {
    error = make_error(*f, "Failed to stop the stream");
  } else {
    std::lock_guard l(impl_->mu);
    thread = std::move(impl_->thread);
    // Stopping a stream with no thread answers -3808.
    if (!thread) error = make_error(-3808, "The stream is not running");
  }
  thread.reset();
  post_callback([handler = std::move(handler), error] { handler(error); });
}

namespace tovali::sim {

void fail_screen_capture_streams(long code, const std::string& message) {
  std::vector<std::shared_ptr<SCStream>> failing;
  {
    std::lock_guard l(streams_mu());
    for (SCStream* s : streams())
      if (auto strong = s->weak_from_this().lock()) failing.push_back(std::move(strong));
  }
  for (auto& stream : failing) {
    std::unique_ptr<IoThread> thread;
    {
      std::lock_guard l(stream->impl()->mu);
      thread = std::move(stream->impl()->thread);
    }
    if (!thread) continue;  // not running
    thread.reset();
    auto error = make_error(code, message);
    // The lambda holds the stream, so it lives until the delegate has been told.
    post_callback([stream, error] {
      if (stream->delegate()) stream->delegate()->streamDidStopWithError(stream.get(), error);
    });
  }
}

}  // namespace tovali::sim
