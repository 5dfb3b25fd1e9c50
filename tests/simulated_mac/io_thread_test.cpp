// The simulated I/O threads and serial queues: stopping and destroying them from anywhere.
#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/AudioHardware.h>
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "io_counting.h"
#include "sim_fixture.h"
#include "tovali_sim/world.h"

namespace {

using namespace tovali;
using namespace tovali::testing;
using namespace std::chrono_literals;
using IoStop = tovali::testing::SimTest;

// A queue destroyed by its own task must still run everything posted before that moment. The first
// task's capture copies the shared_ptr, so once the test resets its pointer that capture holds the
// last reference. The queue is then torn down on its own worker thread. If teardown dropped
// pending work, the final wait would hang.
TEST(SerialQueue, DestroyedByItsOwnTaskStillRunsWhatIsQueued) {
  auto created = sim::detail::SerialQueue::create("test.self-destroying");
  ASSERT_TRUE(created) << created.error();
  std::shared_ptr<sim::detail::SerialQueue> queue = std::move(*created);
  std::promise<void> gate;
  std::promise<void> second_ran;
  // The first task holds the last reference once the test drops its own: the queue is destroyed
  // on its own thread, right after that task.
  queue->post([keep = queue, opened = gate.get_future().share()] { opened.wait(); });
  // Posted while the first task is still blocked on the gate, so it is queued behind the task that
  // ends up destroying the queue.
  queue->post([&] { second_ran.set_value(); });
  queue.reset();
  // The gate opens only after the test has dropped its reference, so the first task's capture is
  // the last reference when that task finishes.
  gate.set_value();
  second_ran.get_future().wait();
}

// One cycle of 100 frames at 1 Hz: the first cycle is 100 s away when the thread starts.
constexpr double kSlowRate = 1.0;
constexpr uint32_t kSlowFrames = 100;
constexpr auto kSlowPeriod = 100s;

// Every device runs at 1 Hz with 100-frame buffers, so one cycle lasts 100 frames / 1 Hz = 100 s.
// Screen capture uses the same frame count, so no callback can be due during the test. Realtime
// pacing makes the I/O thread really wait out that period instead of running cycles on demand.
sim::Scenario slow_realtime_scenario() {
  sim::Scenario sc = sim::default_scenario();
  sc.realtime = true;
  for (auto& d : sc.devices) {
    d.nominal_rate = kSlowRate;
    d.buffer_frames = kSlowFrames;
  }
  sc.screen_capture_frames = kSlowFrames;
  return sc;
}

// The stop wakes the waiting thread: it returns before the first period has ended, and no cycle ran.
void expect_prompt_stop(const std::function<void()>& start, const std::function<void()>& stop,
                        const std::atomic<int>& cycles) {
  start();
  // A precondition for the timing check: exactly one I/O thread must be running before the stop is
  // timed.
  ASSERT_EQ(sim::running_io(), 1);
  const auto began = std::chrono::steady_clock::now();
  stop();
  // A stop that waited for the thread's next wake-up would take at least the full 100 s period.
  EXPECT_LT(std::chrono::steady_clock::now() - began, kSlowPeriod) << "the stop slept out the period";
  EXPECT_EQ(cycles.load(), 0);
  EXPECT_EQ(sim::running_io(), 0);
}

TEST_F(IoStop, ADeviceIoProcStopsWithoutWaitingOutItsPeriod) {
  sim::load(slow_realtime_scenario());
  g_cycles = 0;
  AudioObjectID mic = sim::device_id("BuiltInMicrophoneDevice");
  AudioDeviceIOProcID proc = nullptr;
  // The proc is created before the timed part and destroyed after it, so the fixture's IOProc live
  // count returns to zero.
  ASSERT_EQ(AudioDeviceCreateIOProcID(mic, count_io, nullptr, &proc), 0);
  expect_prompt_stop([&] { ASSERT_EQ(AudioDeviceStart(mic, proc), 0); },
                     [&] { EXPECT_EQ(AudioDeviceStop(mic, proc), 0); }, g_cycles);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, proc), 0);
}

TEST_F(IoStop, AVoiceProcessingUnitStopsWithoutWaitingOutItsPeriod) {
  sim::load(slow_realtime_scenario());
  g_cycles = 0;
  AudioUnit unit = counting_voice_unit();
  ASSERT_NE(unit, nullptr);
  expect_prompt_stop([&] { ASSERT_EQ(AudioOutputUnitStart(unit), 0); },
                     [&] { EXPECT_EQ(AudioOutputUnitStop(unit), 0); }, g_cycles);
  // Uninitialize comes before dispose, so no AudioUnit is left for the fixture's check.
  EXPECT_EQ(AudioUnitUninitialize(unit), 0);
  EXPECT_EQ(AudioComponentInstanceDispose(unit), 0);
}

TEST_F(IoStop, AScreenCaptureStreamStopsWithoutWaitingOutItsPeriod) {
  sim::load(slow_realtime_scenario());
  g_cycles = 0;
  auto content = shareable_content();
  ASSERT_TRUE(content);
  auto config = SCStreamConfiguration::init();
  config->setCapturesAudio(true);
  // Uses the same 1 Hz rate as the devices, so the stream's first buffer is also 100 s away.
  config->setSampleRate(long(kSlowRate));
  auto stream = SCStream::initWithFilter(SCContentFilter::initWithDisplay(content->displays()[0], {}, {}), config,
                                         std::make_shared<NoDelegate>());
  auto output = std::make_shared<CountingOutput>();
  ASSERT_TRUE(stream->addStreamOutput(output, SCStreamOutputTypeAudio, nullptr, nullptr));
  // wait answers the completion handler's error, which is null on success, so ASSERT_FALSE and
  // EXPECT_FALSE here mean the call succeeded.
  expect_prompt_stop([&] { ASSERT_FALSE(wait([&](auto h) { stream->startCaptureWithCompletionHandler(h); })); },
                     [&] { EXPECT_FALSE(wait([&](auto h) { stream->stopCaptureWithCompletionHandler(h); })); },
                     g_cycles);
  // Removing the output and dropping the stream brings the StreamOutput and Stream live counts
  // back to zero before the fixture checks them.
  EXPECT_TRUE(stream->removeStreamOutput(output, SCStreamOutputTypeAudio, nullptr));
  stream.reset();
}

}  // namespace
