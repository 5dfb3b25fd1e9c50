// Callbacks for the simulated device, voice-processing unit and stream that only count their cycles.
#pragma once

#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/AudioHardware.h>
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>

namespace tovali::testing {

// Cycles any of the callbacks below ran; a test zeroes it before it starts anything.
inline std::atomic<int> g_cycles{0};

inline OSStatus count_io(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void*) {
  ++g_cycles;
  return 0;
}

inline OSStatus count_input(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                            AudioBufferList*) {
  ++g_cycles;
  return 0;
}

struct CountingOutput : SCStreamOutput {
  void streamDidOutputSampleBuffer(SCStream*, CMSampleBufferRef sb, SCStreamOutputType) override {
    ++g_cycles;
    CFRelease(sb);
  }
};

struct NoDelegate : SCStreamDelegate {
  void streamDidStopWithError(SCStream*, std::shared_ptr<NSError>) override {}
};

// Runs a stream call and waits for its completion handler.
inline std::shared_ptr<NSError> wait(const std::function<void(SCStream::CompletionHandler)>& call) {
  std::promise<std::shared_ptr<NSError>> p;
  call([&](std::shared_ptr<NSError> e) { p.set_value(e); });
  return p.get_future().get();
}

// The shareable content the simulated system answers.
inline std::shared_ptr<SCShareableContent> shareable_content() {
  std::promise<std::shared_ptr<SCShareableContent>> got;
  SCShareableContent::getShareableContentExcludingDesktopWindows(false, false, [&](auto c, auto) { got.set_value(c); });
  return got.get_future().get();
}

// An initialised voice-processing unit whose input callback is count_input; null when any step fails.
inline AudioUnit counting_voice_unit() {
  const AudioComponentDescription vpio{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO,
                                       kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit unit = nullptr;
  if (AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &vpio), &unit) != 0) return nullptr;
  AURenderCallbackStruct cb{count_input, nullptr};
  if (AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &cb,
                           sizeof cb) != 0 ||
      AudioUnitInitialize(unit) != 0) {
    (void)AudioComponentInstanceDispose(unit);
    return nullptr;
  }
  return unit;
}

}  // namespace tovali::testing
