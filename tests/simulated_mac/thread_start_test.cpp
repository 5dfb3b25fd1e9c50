// Thread starts the system refuses: every stand-in answers its own error and leaves nothing running.
#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/AudioHardware.h>
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/io_error.h"
#include "io_counting.h"
#include "sim_fixture.h"
#include "tests/support/address_space.h"
#include "tovali_sim/fault.h"
#include "tovali_sim/world.h"

namespace {

using namespace tovali;
using namespace tovali::testing;
using RefusedStart = tovali::testing::SimTest;

// The fault point every test here refuses, so that thread creation fails as it would when the
// system cannot start a thread.
constexpr char kThreadStart[] = "pthread_create";

TEST_F(RefusedStart, ASerialQueueWithoutAThreadIsTheSystemsReason) {
  // Injected with no count, so every thread start is refused until the fixture clears it; both
  // queue creations below hit it.
  fault::inject(kThreadStart, EAGAIN);
  auto queue = sim::detail::SerialQueue::create("test.refused");
  ASSERT_FALSE(queue);
  EXPECT_EQ(queue.error(), io_error_text(EAGAIN));
  EXPECT_EQ(dispatch_queue_create("test.refused", DISPATCH_QUEUE_SERIAL), nullptr);
  // Two refusals: one from SerialQueue::create and one from dispatch_queue_create.
  EXPECT_EQ(fault::fired(kThreadStart), 2);
}

TEST_F(RefusedStart, ADeviceStartAnswersAnErrorAndCanBeRetried) {
  g_cycles = 0;
  AudioObjectID mic = sim::device_id("BuiltInMicrophoneDevice");
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(mic, count_io, nullptr, &proc), 0);
  // The retry below must succeed, so the test relies on this refusing only the next thread start.
  fault::inject(kThreadStart, EAGAIN, 0, 1);
  EXPECT_EQ(AudioDeviceStart(mic, proc), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(sim::running_io(), 0);
  // With nothing started, stepping a cycle must not call count_io; a counter still at 0 shows the
  // refused start left no I/O registered.
  sim::run_cycles(1);  // nothing to wait for
  EXPECT_EQ(g_cycles.load(), 0);
  // Not left marked as running: the next start really starts.
  ASSERT_EQ(AudioDeviceStart(mic, proc), 0);
  sim::run_cycles(1);
  // Exactly one cycle after the real start shows the earlier refusal did not leave a second or
  // stale I/O thread behind.
  EXPECT_EQ(g_cycles.load(), 1);
  EXPECT_EQ(AudioDeviceStop(mic, proc), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, proc), 0);
}

TEST_F(RefusedStart, AVoiceProcessingUnitStartAnswersAnErrorAndCanBeRetried) {
  g_cycles = 0;
  AudioUnit unit = counting_voice_unit();
  ASSERT_NE(unit, nullptr);
  fault::inject(kThreadStart, EAGAIN, 0, 1);
  EXPECT_EQ(AudioOutputUnitStart(unit), kAudioHardwareUnspecifiedError);
  // The unit's refused start must leave no I/O counted as running, just as the device's does.
  EXPECT_EQ(sim::running_io(), 0);
  ASSERT_EQ(AudioOutputUnitStart(unit), 0);
  sim::run_cycles(1);
  EXPECT_EQ(g_cycles.load(), 1);
  EXPECT_EQ(AudioOutputUnitStop(unit), 0);
  EXPECT_EQ(AudioUnitUninitialize(unit), 0);
  EXPECT_EQ(AudioComponentInstanceDispose(unit), 0);
}

TEST_F(RefusedStart, AStreamStartCompletesWithAnErrorAndCanBeRetried) {
  g_cycles = 0;
  auto content = shareable_content();
  ASSERT_TRUE(content);
  auto stream = SCStream::initWithFilter(SCContentFilter::initWithDisplay(content->displays()[0], {}, {}),
                                         SCStreamConfiguration::init(), std::make_shared<NoDelegate>());
  auto queue = dispatch_queue_create("test.output", DISPATCH_QUEUE_SERIAL);
  ASSERT_TRUE(queue);
  auto output = std::make_shared<CountingOutput>();
  ASSERT_TRUE(stream->addStreamOutput(output, SCStreamOutputTypeAudio, queue, nullptr));
  fault::inject(kThreadStart, EAGAIN, 0, 1);
  // wait hands the lambda a completion handler and returns the error it was answered with; an
  // empty result means the call succeeded, as at the later starts and stops.
  auto refused = wait([&](auto h) { stream->startCaptureWithCompletionHandler(h); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, -3802);
  EXPECT_EQ(refused->localizedDescription, "Failed to start the stream: " + io_error_text(EAGAIN));
  EXPECT_EQ(sim::running_io(), 0);
  // It never ran, so there is nothing to stop.
  auto stop = wait([&](auto h) { stream->stopCaptureWithCompletionHandler(h); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, -3808);
  ASSERT_FALSE(wait([&](auto h) { stream->startCaptureWithCompletionHandler(h); }));
  sim::run_cycles(1);
  EXPECT_EQ(g_cycles.load(), 1);
  EXPECT_FALSE(wait([&](auto h) { stream->stopCaptureWithCompletionHandler(h); }));
  EXPECT_TRUE(stream->removeStreamOutput(output, SCStreamOutputTypeAudio, nullptr));
  stream.reset();
}

// Starts refused and granted at random while others start, step and stop: every start answers
// one of the two statuses and nothing is left running.
TEST_F(RefusedStart, OverlappingStartsUnderIntermittentRefusalLeaveNothingRunning) {
  AudioObjectID mic = sim::device_id("BuiltInMicrophoneDevice");
  constexpr int kStarters = 4, kRounds = 150;
  std::atomic<bool> done{false};
  std::atomic<int> other{0};
  // Alternates between refusing and granting thread starts on every pass and steps one cycle each
  // time, so refusals land at random points in the starters' start and stop calls.
  std::thread toggler([&] {
    for (int i = 0; !done; ++i) {
      if (i % 2) fault::inject(kThreadStart, EAGAIN);
      else fault::remove(kThreadStart);
      sim::run_cycles(1);
    }
  });
  std::vector<std::thread> starters;
  for (int t = 0; t < kStarters; ++t)
    starters.emplace_back([&] {
      AudioDeviceIOProcID proc = nullptr;
      // The comma expression bumps the failure counter and still returns void from the lambda when
      // the proc cannot be created.
      if (AudioDeviceCreateIOProcID(mic, count_io, nullptr, &proc) != 0) return ++other, void();
      for (int i = 0; i < kRounds; ++i) {
        OSStatus st = AudioDeviceStart(mic, proc);
        // Either status is acceptable for a start that races the toggler; anything else counts as
        // a failure.
        if (st != 0 && st != kAudioHardwareUnspecifiedError) ++other;
        // Stop must succeed whether or not the start just before it was refused.
        if (AudioDeviceStop(mic, proc) != 0) ++other;
      }
      if (AudioDeviceDestroyIOProcID(mic, proc) != 0) ++other;
    });
  for (auto& t : starters) t.join();
  // Set only after every starter has joined, so refusals keep toggling for the whole run.
  done = true;
  toggler.join();
  // The toggler may have stopped with the fault injected; removing it keeps it from refusing
  // thread starts in teardown.
  fault::remove(kThreadStart);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(sim::running_io(), 0);
}

TEST_F(RefusedStart, AnOutputWithoutAQueueOfItsOwnIsRefused) {
  auto content = shareable_content();
  ASSERT_TRUE(content);
  auto stream = SCStream::initWithFilter(SCContentFilter::initWithDisplay(content->displays()[0], {}, {}),
                                         SCStreamConfiguration::init(), std::make_shared<NoDelegate>());
  fault::inject(kThreadStart, EAGAIN);
  // What the application passes when dispatch_queue_create answered NULL.
  std::shared_ptr<NSError> error;
  EXPECT_FALSE(stream->addStreamOutput(std::make_shared<CountingOutput>(), SCStreamOutputTypeAudio,
                                       dispatch_queue_create("test.output", DISPATCH_QUEUE_SERIAL), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -3811);
  // The refused output must not remain counted as a live stream output.
  EXPECT_EQ(sim::live(sim::Kind::StreamOutput), 0);
  stream.reset();
}

// In a fresh process the completion queue starts on first use; refused, the answer still comes.
TEST(RefusedCallbackQueue, ACompletionHandlerIsStillAnswered) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The death test runs in a child process where the completion queue has not started yet; the
  // "threadsafe" style makes the child re-execute the test binary, so it starts clean. Each exit
  // code names the check that failed: 2 when the first request gets no answer, 3 when the refusal
  // did not fire exactly once, 4 when the later request fails.
  EXPECT_EXIT(
      {
        sim::load(sim::default_scenario());
        fault::inject(kThreadStart, EAGAIN, 0, 1);
        if (!shareable_content()) std::_Exit(2);
        if (fault::fired(kThreadStart) != 1) std::_Exit(3);
        if (!shareable_content()) std::_Exit(4);  // the queue starts now
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

#ifndef TOVALI_SANITIZED
// The real refusal: a child process whose address space holds no further thread stack.
void start_everything_squeezed() {
  // All objects are built before the squeeze, so afterwards only the starts need new thread
  // stacks.
  sim::load(sim::default_scenario());
  (void)shareable_content();  // the completion queue runs before the squeeze, as in a running app
  AudioObjectID mic = sim::device_id("BuiltInMicrophoneDevice");
  AudioDeviceIOProcID proc = nullptr;
  if (AudioDeviceCreateIOProcID(mic, count_io, nullptr, &proc) != 0) std::_Exit(2);
  const AudioComponentDescription vpio{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO,
                                       kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit unit = nullptr;
  if (AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &vpio), &unit) != 0) std::_Exit(3);
  if (AudioUnitInitialize(unit) != 0) std::_Exit(4);
  // Built with a null filter and delegate; only its refused start is checked.
  auto stream = SCStream::initWithFilter(nullptr, SCStreamConfiguration::init(), nullptr);
  // 1 << 20 leaves 1 MiB beyond what is mapped now, which the header comment describes as no room
  // for a further thread stack; exit code 5 when the limit cannot be set.
  if (!tovali::testing::squeeze_address_space(1 << 20)) std::_Exit(5);
  if (AudioDeviceStart(mic, proc) != kAudioHardwareUnspecifiedError) std::_Exit(6);
  if (AudioOutputUnitStart(unit) != kAudioHardwareUnspecifiedError) std::_Exit(7);
  if (dispatch_queue_create("test.output", DISPATCH_QUEUE_SERIAL)) std::_Exit(8);
  auto refused = wait([&](auto h) { stream->startCaptureWithCompletionHandler(h); });
  if (!refused || sim::running_io() != 0) std::_Exit(9);
  // Printed to standard error so that the parent's expected pattern can match the real refusal
  // text.
  std::fprintf(stderr, "refused: %s\n", refused->localizedDescription.c_str());
  std::_Exit(0);
}

TEST(RefusedStartForReal, EveryIoStartAnswersAnErrorInsteadOfAborting) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The pattern is the EAGAIN message, so it passes only when the real thread start failed with
  // EAGAIN.
  EXPECT_EXIT(start_everything_squeezed(), ::testing::ExitedWithCode(0),
              "refused: Failed to start the stream: Resource temporarily unavailable");
}
#endif

}  // namespace
