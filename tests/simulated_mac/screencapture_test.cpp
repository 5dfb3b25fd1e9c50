/*
 * Exercises the simulated screen capture API. The shareable-content query answers on another
 * thread, or refuses when capture is not permitted. A capture stream delivers audio buffer lists
 * whose sizes and sample values follow the scenario, and a forced failure is reported through the
 * delegate. Injected faults refuse adding an output and starting capture. The helpers block on
 * promises until completion handlers run. Recorder copies each delivered buffer's floats under a
 * mutex that the test also takes, and Delegate stores the stop error and wakes anyone waiting for
 * it.
 */
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <unistd.h>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "sim_fixture.h"

namespace {

using namespace tovali;
using ScreenCapture = tovali::testing::SimTest;

// Blocks until the handler runs, and checks that the handler runs on a thread other than the
// caller's.
std::pair<std::shared_ptr<SCShareableContent>, std::shared_ptr<NSError>> content() {
  std::promise<std::pair<std::shared_ptr<SCShareableContent>, std::shared_ptr<NSError>>> p;
  auto caller = std::this_thread::get_id();
  SCShareableContent::getShareableContentExcludingDesktopWindows(false, false, [&](auto c, auto e) {
    EXPECT_NE(std::this_thread::get_id(), caller);
    p.set_value({c, e});
  });
  return p.get_future().get();
}

// Turns a completion-handler call into a blocking one, answering the handler's error, which is
// null on success.
std::shared_ptr<NSError> wait(const std::function<void(SCStream::CompletionHandler)>& call) {
  std::promise<std::shared_ptr<NSError>> p;
  call([&](std::shared_ptr<NSError> e) { p.set_value(e); });
  return p.get_future().get();
}

struct Recorder : SCStreamOutput {
  std::mutex mu;
  std::vector<std::vector<std::vector<float>>> buffers;
  // The first query passes no list and only reports the byte size needed. A list one byte short
  // must be refused with ArrayTooSmall. The full-size call fills the list and hands back a
  // retained block buffer. Each entry's byte count divided by 4 gives its float count.
  void streamDidOutputSampleBuffer(SCStream*, CMSampleBufferRef sb, SCStreamOutputType type) override {
    EXPECT_EQ(type, SCStreamOutputTypeAudio);
    size_t need = 0;
    EXPECT_EQ(
        CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(sb, &need, nullptr, 0, nullptr, nullptr, 0, nullptr),
        0);
    std::vector<uint8_t> storage(need);
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    CMBlockBufferRef block = nullptr;
    EXPECT_EQ(CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(sb, nullptr, list, need - 1, nullptr, nullptr, 0,
                                                                      &block),
              kCMSampleBufferError_ArrayTooSmall);
    EXPECT_EQ(
        CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(sb, nullptr, list, need, nullptr, nullptr, 0, &block),
        0);
    std::vector<std::vector<float>> entries;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
      auto* p = static_cast<const float*>(list->mBuffers[i].mData);
      entries.emplace_back(p, p + list->mBuffers[i].mDataByteSize / 4);
    }
    // The block buffer retained by the query and the sample buffer passed to the callback are both
    // released here, keeping the fixture's SampleBuffer and CF counts balanced.
    CFRelease(block);
    CFRelease(sb);
    // Only the append is locked, because the test thread reads buffers under the same mutex.
    std::lock_guard l(mu);
    buffers.push_back(std::move(entries));
  }
};

struct Delegate : SCStreamDelegate {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<NSError> error;
  // The error is stored under the lock before notifying, so a waiter's predicate sees it once
  // woken.
  void streamDidStopWithError(SCStream*, std::shared_ptr<NSError> e) override {
    std::lock_guard l(mu);
    error = e;
    cv.notify_all();
  }
};

TEST_F(ScreenCapture, ContentListsDisplaysAndApplications) {
  auto [c, e] = content();
  ASSERT_TRUE(c);
  EXPECT_FALSE(e);
  EXPECT_EQ(c->displays().size(), 1u);
  int own = 0, without_bundle = 0;
  for (auto& a : c->applications()) {
    // The default scenario has exactly one application with the program's own bundle identifier
    // and exactly one with none.
    if (a->bundleIdentifier() == std::string("com.corvantide.tovali")) ++own;
    if (!a->bundleIdentifier()) ++without_bundle;
  }
  EXPECT_EQ(own, 1);
  EXPECT_EQ(without_bundle, 1);
}

TEST_F(ScreenCapture, RefusedWhenNotPermitted) {
  auto sc = sim::default_scenario();
  sc.screen_capture_permitted = false;
  sim::load(sc);
  auto [c, e] = content();
  // A refusal answers null content together with an error carrying code -3801.
  EXPECT_FALSE(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -3801);
}

TEST_F(ScreenCapture, StreamDeliversBufferListsAndCanFail) {
  auto sc = sim::default_scenario();
  // Every process is silent and the only non-silent app is excluded below, so the captured values
  // come from this ramp alone.
  sc.system_output = sim::Signal::ramp(0.0, 1.0, 0, 100000.0);
  for (auto& p : sc.processes) p.output = sim::Signal::silence();
  sc.processes[4].output = sim::Signal::constant(0.25);  // the music app, pid 70030
  sc.screen_capture_buffers = 3;
  // Entry sizes of 4096, 4092 and 8 bytes give 1024, 1023 and 2 floats. The second entry has an
  // odd size that is not a multiple of 8 bytes.
  sc.screen_capture_bytes = {4096, 4092, 8};
  sim::load(sc);
  auto [c, e] = content();
  ASSERT_TRUE(c);
  std::vector<std::shared_ptr<SCRunningApplication>> exclude;
  // Excluding pid 70030 through the filter removes the constant 0.25 from the mix, which the
  // 1025.0f check below relies on.
  for (auto& a : c->applications())
    if (a->processID() == 70030) exclude.push_back(a);
  auto filter = SCContentFilter::initWithDisplay(c->displays()[0], exclude, {});
  auto config = SCStreamConfiguration::init();
  config->setCapturesAudio(true);
  config->setSampleRate(48000);
  config->setChannelCount(2);
  config->setWidth(2);
  config->setHeight(2);
  auto delegate = std::make_shared<Delegate>();
  auto stream = SCStream::initWithFilter(filter, config, delegate);
  auto rec = std::make_shared<Recorder>();
  auto queue = dispatch_queue_create(
      "test.audio", dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0));
  // Callbacks are delivered on this serial queue, not the test thread, hence the mutex in
  // Recorder.
  ASSERT_TRUE(stream->addStreamOutput(rec, SCStreamOutputTypeAudio, queue, nullptr));
  EXPECT_FALSE(wait([&](auto h) { stream->startCaptureWithCompletionHandler(h); }));
  // Two cycles are driven by hand, so exactly two lists are recorded. Index 1 is the second cycle,
  // whose first entry's element 1 reads 1025.
  sim::run_cycles(2);
  {
    std::lock_guard l(rec->mu);
    ASSERT_EQ(rec->buffers.size(), 2u);
    ASSERT_EQ(rec->buffers[1].size(), 3u);
    EXPECT_EQ(rec->buffers[1][0].size(), 1024u);
    EXPECT_EQ(rec->buffers[1][1].size(), 1023u);
    EXPECT_EQ(rec->buffers[1][0][1], 1025.0f);  // the excluded app adds nothing
    EXPECT_EQ(rec->buffers[1][1][0], 101024.0f);
  }
  // The failure reaches the delegate asynchronously, so the test waits up to 10 s for the stored
  // error.
  sim::fail_screen_capture_streams(-3805, "The stream was interrupted");
  {
    std::unique_lock l(delegate->mu);
    ASSERT_TRUE(delegate->cv.wait_for(l, std::chrono::seconds(10), [&] { return delegate->error != nullptr; }));
    EXPECT_EQ(delegate->error->code, -3805);
  }
  EXPECT_EQ(sim::running_io(), 0);
  // The stream stopped through the failure, so an explicit stop now answers an error.
  EXPECT_TRUE(wait([&](auto h) { stream->stopCaptureWithCompletionHandler(h); }));  // already stopped
  EXPECT_TRUE(stream->removeStreamOutput(rec, SCStreamOutputTypeAudio, nullptr));
  // The stream is dropped before the dispatch queue it delivers on.
  stream.reset();
  queue.reset();
}

TEST_F(ScreenCapture, RefusedOutputsAndStartsAreReported) {
  auto [c, e] = content();
  ASSERT_TRUE(c);
  auto stream = SCStream::initWithFilter(SCContentFilter::initWithDisplay(c->displays()[0], {}, {}),
                                         SCStreamConfiguration::init(), std::make_shared<Delegate>());
  // The refused output is reported through the error out-parameter and must leave no live
  // StreamOutput object.
  fault::inject("SCStream.addStreamOutput", -3802);
  std::shared_ptr<NSError> error;
  EXPECT_FALSE(stream->addStreamOutput(std::make_shared<Recorder>(), SCStreamOutputTypeAudio, nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(sim::live(sim::Kind::StreamOutput), 0);
  // A refused start answers the injected code through the handler. It starts no I/O, and the
  // stream stays alive (one live Stream) until reset.
  fault::inject("SCStream.startCapture", -3802);
  auto start_error = wait([&](auto h) { stream->startCaptureWithCompletionHandler(h); });
  ASSERT_TRUE(start_error);
  EXPECT_EQ(start_error->code, -3802);
  EXPECT_EQ(sim::running_io(), 0);
  EXPECT_EQ(sim::live(sim::Kind::Stream), 1);
  stream.reset();
}

}  // namespace
